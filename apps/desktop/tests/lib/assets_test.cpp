#include "shell/context.hpp"
#include "window/assets.hpp"

#include "support/test_support.hpp"

#include <array>

namespace tessarine::window::assets {
namespace {

constexpr std::array<embedded::File, 5> table {{
    {"index.html", "<html></html>"},
    {"assets/index-abc.js", "console.log(1)"},
    {"assets/index-abc.css", "body{}"},
    {"about.html", "<p>about</p>"},
    {"docs/index.html", "<p>docs</p>"},
}};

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
        ASSERT_NE(answer.file, nullptr) << c.path;
        EXPECT_EQ(answer.file->path, c.served) << c.path;
        EXPECT_EQ(answer.content_type, c.type) << c.path;
        EXPECT_EQ(answer.is_html, c.type.starts_with("text/html")) << c.path;
    }
}

TEST(AssetLookup, TableWithoutIndexAnswersNothingForUnknownPaths)
{
    std::array<embedded::File, 1> only_script {{{"app.js", "1"}}};
    EXPECT_EQ(lookup(only_script, "/x").file, nullptr);
    EXPECT_NE(lookup(only_script, "/app.js").file, nullptr);
}

TEST(ContentSecurityPolicy, HasTheFourDirectivesInOrderAndNoScriptSource)
{
    auto policy = content_security_policy();
    auto default_src = policy.find("default-src 'self'");
    auto connect_src = policy.find("; connect-src 'self'");
    auto img_src = policy.find("; img-src 'self'");
    auto style_src = policy.find("; style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(default_src, 0u);
    ASSERT_NE(connect_src, std::string::npos);
    ASSERT_NE(img_src, std::string::npos);
    ASSERT_NE(style_src, std::string::npos);
    EXPECT_LT(connect_src, img_src);
    EXPECT_LT(img_src, style_src);
    EXPECT_EQ(policy.find("script-src"), std::string::npos);
}

TEST(AppContext, DescribesTheMainWindowAndEmbedsThePage)
{
    ASSERT_OK_AND_ASSIGN(auto context, shell::app_context());
    EXPECT_EQ(context.product_name, "Tessarine");
    EXPECT_EQ(context.version, "0.1.0");
    EXPECT_EQ(context.identifier, "com.mirelock.agent");
    ASSERT_EQ(context.windows.size(), 1u);
    const auto& main = context.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Tessarine");
    EXPECT_EQ(main.entry, "index.html");
    EXPECT_EQ(std::pair(main.width, main.height), std::pair(1200, 760));
    EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(820, 620));
    EXPECT_TRUE(main.visible && main.focused && main.centered && main.resizable && main.decorations);
    EXPECT_EQ(context.icon.rgba.size(), 4096u);
    EXPECT_EQ(context.content_security_policy, content_security_policy());

    auto page = lookup(context.assets, "");
    ASSERT_NE(page.file, nullptr);
    EXPECT_NE(page.file->data.find("<title>Tessarine</title>"), std::string_view::npos);
    // The page's own copy of the policy matches the one sent with it.
    EXPECT_NE(page.file->data.find(content_security_policy()), std::string_view::npos);
}

}
}
