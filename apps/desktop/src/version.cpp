#include "version.hpp"

namespace tessarine {

std::string_view version() { return "0.1.0"; }

}
