/*
 * Checks how request paths are matched to embedded files, how those files are unpacked, and what
 * the window context and its content security policy contain. The lookup tests use small tables
 * made here, while the EmbeddedFrontEnd tests read the table built into the program. Files go
 * through two steps: lookup finds the entry and its content type, then contents returns the bytes,
 * decompressing them if needed or giving an error. The byte comparison also reads the front end's
 * output from the build folder, so that output must exist when the tests run.
 */
#include "shell/context.hpp"
#include "window/assets.hpp"

#include "support/test_support.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace tessarine::window::assets {
namespace {

// Paths are stored without a leading slash. The entries cover an exact match, a page reached
// without its .html ending and a folder reached through its index.html.
constexpr std::array<embedded::File, 5> table {{
    {"index.html", "<html></html>"},
    {"assets/index-abc.js", "console.log(1)"},
    {"assets/index-abc.css", "body{}"},
    {"about.html", "<p>about</p>"},
    {"docs/index.html", "<p>docs</p>"},
}};

// For example, "/about" has no entry of its own and is served by about.html, and "/docs" by
// docs/index.html with or without the last slash. The content type follows the file served, not
// the path asked for: the missing "/assets/index-missing.js" comes back as HTML.
TEST(AssetLookup, PathsEndAtTheClosestAssetOrTheIndex)
{
    struct Case {
        std::string_view path;
        std::string_view served;
        std::string_view type;
    } cases[] = {
        {"", "index.html", "text/html; charset=utf-8"},
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/index.html", "index.html", "text/html; charset=utf-8"},
        {"/assets/index-abc.js", "assets/index-abc.js", "text/javascript; charset=utf-8"},
        {"assets/index-abc.css", "assets/index-abc.css", "text/css; charset=utf-8"},
        {"/about", "about.html", "text/html; charset=utf-8"},
        {"/docs", "docs/index.html", "text/html; charset=utf-8"},
        {"/docs/", "docs/index.html", "text/html; charset=utf-8"},
        // Client-side routes and missing files load the page, never an error.
        {"/signals", "index.html", "text/html; charset=utf-8"},
        {"/sources/telegram", "index.html", "text/html; charset=utf-8"},
        {"/assets/index-missing.js", "index.html", "text/html; charset=utf-8"},
        {"//", "index.html", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto answer = lookup(table, c.path);
        // Stops the test here, because the next line dereferences the pointer.
        ASSERT_NE(answer.file, nullptr) << c.path;
        EXPECT_EQ(answer.file->path, c.served) << c.path;
        EXPECT_EQ(answer.content_type, c.type) << c.path;
        EXPECT_EQ(answer.is_html, c.type.starts_with("text/html")) << c.path;
    }
}

// The fallback is itself an entry of the table. Without index.html an unknown path gives a null
// file, so callers must check for it before using the answer.
TEST(AssetLookup, TableWithoutIndexAnswersNothingForUnknownPaths)
{
    std::array<embedded::File, 1> only_script {{{"app.js", "1"}}};
    EXPECT_EQ(lookup(only_script, "/x").file, nullptr);
    EXPECT_NE(lookup(only_script, "/app.js").file, nullptr);
}

TEST(ContentSecurityPolicy, HasTheFourDirectivesInOrderAndNoScriptSource)
{
    // The searches include the "; " before a directive, so they match only where a directive
    // starts and not inside another one's value.
    auto policy = content_security_policy();
    auto default_src = policy.find("default-src 'self'");
    auto connect_src = policy.find("; connect-src 'self'");
    auto img_src = policy.find("; img-src 'self'");
    auto style_src = policy.find("; style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(default_src, 0u);
    // A missing directive gives npos, the largest value, which would still pass as "later" in the
    // order checks below. Presence is therefore asserted first.
    ASSERT_NE(connect_src, std::string::npos);
    ASSERT_NE(img_src, std::string::npos);
    ASSERT_NE(style_src, std::string::npos);
    EXPECT_LT(connect_src, img_src);
    EXPECT_LT(img_src, style_src);
    // With no script-src, browsers apply default-src 'self' to scripts, so inline scripts stay
    // blocked even though inline styles are allowed.
    EXPECT_EQ(policy.find("script-src"), std::string::npos);
    // base-uri and form-action do not fall back to default-src, so they have to be spelled out.
    EXPECT_TRUE(policy.ends_with("; base-uri 'self'; form-action 'self'; object-src 'none'")) << policy;
}

TEST(AppContext, DescribesTheMainWindowAndEmbedsThePage)
{
    ASSERT_OK_AND_ASSIGN(auto context, shell::app_context());
    EXPECT_EQ(context.product_name, "Tessarine");
    EXPECT_EQ(context.version, "0.1.0");
    EXPECT_EQ(context.identifier, "com.mirelock.agent");
    // Must hold before front() is called, which is undefined on an empty list.
    ASSERT_EQ(context.windows.size(), 1u);
    const auto& main = context.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Tessarine");
    EXPECT_EQ(main.entry, "index.html");
    EXPECT_EQ(std::pair(main.width, main.height), std::pair(1200, 760));
    EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(820, 620));
    EXPECT_TRUE(main.visible && main.focused && main.centered && main.resizable && main.decorations);
    // At four bytes a pixel, 4096 bytes are 1024 pixels.
    EXPECT_EQ(context.icon.rgba.size(), 4096u);
    EXPECT_EQ(context.content_security_policy, content_security_policy());

    auto page = lookup(context.assets, "");
    ASSERT_NE(page.file, nullptr);
    ASSERT_OK_AND_ASSIGN(auto html, contents(*page.file));
    EXPECT_NE(html.find("<title>Tessarine</title>"), std::string::npos);
    EXPECT_NE(html.find(R"(<meta name="theme-color" content="#090d12")"), std::string::npos);
    EXPECT_NE(html.find(R"(<div id="root"></div>)"), std::string::npos);
    // The page's own copy of the policy matches the one sent with it.
    EXPECT_NE(html.find(content_security_policy()), std::string::npos);
}

// The front end as the build embeds it: the page, one module script, its source map and one style
// sheet, each decompressing to exactly what the front end's build wrote.
TEST(EmbeddedFrontEnd, DecompressesToTheBuildOutputByteForByte)
{
    // The uncompressed originals, laid out under the same relative paths as in the embedded table.
    auto dist = testing::binary_dir() / "apps/desktop/src/shell/ui/dist";
    auto embedded_table = embedded::ui();
    std::vector<std::string> kinds;
    for (const auto& file : embedded_table) {
        EXPECT_TRUE(file.compressed) << file.path;
        EXPECT_LT(file.data.size(), file.raw_size) << file.path;
        ASSERT_OK_AND_ASSIGN(auto raw, contents(file));
        EXPECT_EQ(raw.size(), file.raw_size) << file.path;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole files; only the
        // path is shown.
        EXPECT_TRUE(raw == testing::read_file(dist / std::string(file.path))) << file.path;
        auto path = std::string(file.path);
        // Keeps everything from the first dot, so "assets/index-abc.js.map" becomes ".js.map" and
        // the changing part of the name drops out. A dot earlier in the path would break this.
        kinds.push_back(path == "index.html" ? "page" : path.substr(path.find('.')));
    }
    // The order of the embedded table is not part of the test, only which kinds it holds and that
    // each occurs once.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string> {".css", ".js", ".js.map", "page"}));
}

// Only the front end's own files run: every script of the page is a file of its origin, and
// nothing names another origin.
TEST(EmbeddedFrontEnd, PageHasNoInlineScriptAndNoRemoteOrigin)
{
    auto page = lookup(embedded::ui(), "index.html");
    ASSERT_NE(page.file, nullptr);
    ASSERT_OK_AND_ASSIGN(auto html, contents(*page.file));
    int scripts = 0;
    // Visits each opening tag; searching from at + 1 moves past the one just handled. A closing
    // "</script>" does not match because of its slash.
    for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
        auto tag_end = html.find('>', at);
        ASSERT_NE(tag_end, std::string::npos);
        auto tag = html.substr(at, tag_end - at);
        EXPECT_NE(tag.find(R"(type="module")"), std::string::npos) << tag;
        EXPECT_NE(tag.find(R"(src="/assets/)"), std::string::npos) << tag;
        // The nine characters right after the tag must be "</script>", so even a space or line
        // break between the tags fails.
        EXPECT_EQ(html.compare(tag_end + 1, 9, "</script>"), 0) << "a script with inline content: " << tag;
        ++scripts;
    }
    EXPECT_EQ(scripts, 1);
    // These are plain text searches over the whole page: "://" finds absolute addresses, and the
    // next two find those that leave out the scheme. An address in a comment or in visible text
    // fails too, as does any word starting with "on" after a space.
    EXPECT_EQ(html.find("://"), std::string::npos);
    EXPECT_EQ(html.find("src=\"//"), std::string::npos);
    EXPECT_EQ(html.find("href=\"//"), std::string::npos);
    EXPECT_EQ(html.find(" on"), std::string::npos) << "no inline event handlers";
}

// The size recorded in the table is checked as well as the data: intact data fails when that size
// is one too large or one too small. In the last case the size is right, 13 for "<html></html>",
// and the missing compression alone causes the error.
TEST(EmbeddedFrontEnd, DamagedCompressedDataIsAnErrorNotAShortPage)
{
    auto page = lookup(embedded::ui(), "index.html");
    ASSERT_NE(page.file, nullptr);
    struct Case {
        std::string_view name;
        embedded::File file;
    } cases[] = {
        {"truncated", {"index.html", page.file->data.substr(0, page.file->data.size() / 2), true, page.file->raw_size}},
        {"size recorded too large", {"index.html", page.file->data, true, page.file->raw_size + 1}},
        {"size recorded too small", {"index.html", page.file->data, true, page.file->raw_size - 1}},
        {"not compressed data", {"index.html", "<html></html>", true, 13}},
    };
    for (const auto& c : cases) {
        auto result = contents(c.file);
        // Stops before error() is called on a result that holds a value.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), "the embedded file index.html could not be decompressed") << c.name;
    }
    // A file stored as it is comes back unchanged.
    ASSERT_OK_AND_ASSIGN(auto plain, contents(embedded::File {"a.txt", "as it is"}));
    EXPECT_EQ(plain, "as it is");
}

}
}
