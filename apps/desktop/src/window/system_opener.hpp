#pragma once

#include "window/framework.hpp"

namespace tessarine::window {

// The opener facility over the platform's default handlers.
class SystemOpener final : public Opener {
public:
    Result<void, TextError> open_url(std::string_view url) override;
    Result<void, TextError> reveal_item_in_dir(std::string_view path) override;
};

}
