/*
 * Forwards both opener calls unchanged to the platform's opener functions and hands back their
 * results as they come.
 */
#include "window/system_opener.hpp"

#include "platform/opener.hpp"

namespace tessarine::window {

Result<void, TextError> SystemOpener::open_url(std::string_view url) { return platform::opener::open_url(url); }

Result<void, TextError> SystemOpener::reveal_item_in_dir(std::string_view path)
{
    return platform::opener::reveal_item_in_dir(path);
}

}
