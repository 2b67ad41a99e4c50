#include "window/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace tessarine::window::assets {

namespace {

const embedded::File* find(std::span<const embedded::File> table, std::string_view path)
{
    for (const auto& file : table)
        if (file.path == path)
            return &file;
    return nullptr;
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}

std::string_view content_type_for(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
    }};
    for (const auto& [suffix, type] : types)
        if (ends_with(path, suffix))
            return type;
    return "application/octet-stream";
}

Answer lookup(std::span<const embedded::File> table, std::string_view path)
{
    const embedded::File* file = nullptr;
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    if (!path.empty()) {
        std::string key(path);
        file = find(table, key);
        if (!file)
            file = find(table, key + ".html");
        if (!file)
            file = find(table, key + (key.back() == '/' ? "index.html" : "/index.html"));
    }
    if (!file)
        file = find(table, "index.html");
    if (!file)
        return {};
    auto type = content_type_for(file->path);
    return {file, type, ends_with(file->path, ".html")};
}

Result<std::string, TextError> contents(const embedded::File& file)
{
    if (!file.compressed)
        return std::string(file.data);
    std::string raw(file.raw_size, '\0');
    std::size_t decoded = raw.size();
    auto status = BrotliDecoderDecompress(file.data.size(), reinterpret_cast<const uint8_t*>(file.data.data()), &decoded,
        reinterpret_cast<uint8_t*>(raw.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.raw_size)
        return fail(TextError {"the embedded file " + std::string(file.path) + " could not be decompressed"});
    return raw;
}

std::string content_security_policy()
{
    // No script-src: scripts fall back to default-src, so only the front end's own files run.
    // The bridge calls travel over script message handlers, not over the network, so connect-src
    // needs no further origin. The last three keep the page from being re-based, from posting
    // forms elsewhere and from loading plug-in content.
    return "default-src 'self'; connect-src 'self'; img-src 'self'; style-src 'self' 'unsafe-inline'; "
           "base-uri 'self'; form-action 'self'; object-src 'none'";
}

}
