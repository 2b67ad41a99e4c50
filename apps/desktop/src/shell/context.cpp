/*
 * Builds the application context and draws its icon in code, once, on first use. The context is
 * returned only when the embedded front end has an index.html, so a build without a page fails
 * here and not in a window.
 */
#include "shell/context.hpp"

#include "version.hpp"
#include "window/assets.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tessarine::shell {

namespace {

using IconPixels = std::array<unsigned char, window::Icon::size * window::Icon::size * 4>;

// A rounded tile in the brand colour with a light "T" on it.
IconPixels draw_icon()
{
    IconPixels pixels {};
    constexpr int n = window::Icon::size;
    constexpr double radius = 7.0;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // The nearest point of the tile shrunk by the radius on each side. At x = 0, y = 0 it
            // is (7, 7), the distance is about 9.2 and the coverage 0; at x = 0 halfway down the
            // distance is 6.5 and the coverage 1, so only the corners are cut.
            double cx = std::clamp(x + 0.5, radius, n - radius);
            double cy = std::clamp(y + 0.5, radius, n - radius);
            double distance = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            double coverage = std::clamp(radius + 0.5 - distance, 0.0, 1.0);
            // The bar covers rows 8 to 11 and columns 8 to 23, the stem columns 14 to 17 down to
            // row 24.
            bool letter = (y >= 8 && y < 12 && x >= 8 && x < 24) || (x >= 14 && x < 18 && y >= 8 && y < 25);
            auto* p = &pixels[(y * n + x) * 4];
            p[0] = letter ? 0xe6 : 0x1f;
            p[1] = letter ? 0xed : 0x6f;
            p[2] = letter ? 0xf3 : 0xc8;
            p[3] = static_cast<unsigned char>(std::lround(coverage * 255));
        }
    }
    return pixels;
}

const IconPixels& icon_pixels()
{
    static const IconPixels pixels = draw_icon();
    return pixels;
}

}

Result<window::AppContext, TextError> app_context()
{
    window::AppContext context;
    context.product_name = "Tessarine";
    context.version = std::string(version());
    context.identifier = "com.mirelock.agent";
    context.windows.push_back(window::WindowSettings {
        .label = "main",
        .title = "Tessarine",
        .entry = "index.html",
        .width = 1200,
        .height = 760,
        .min_width = 820,
        .min_height = 620,
    });
    context.content_security_policy = window::assets::content_security_policy();
    context.assets = embedded::ui();
    if (!window::assets::lookup(context.assets, "index.html").file)
        return fail(TextError {"the embedded front end has no index.html"});
    context.icon = window::Icon {icon_pixels()};
    return context;
}

}
