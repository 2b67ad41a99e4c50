#pragma once

#include <string_view>

namespace tessarine {

std::string_view version();

}
