#pragma once

#include "support/crypto.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessarine::support {

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t>);
std::string base64_encode(std::string_view);
// Refuses anything but canonical padded text of the standard alphabet.
std::optional<Bytes> base64_decode(std::string_view);

// URL-safe alphabet ("-" and "_"), without padding.
std::string base64url_encode(std::span<const std::uint8_t>);
std::string base64url_encode(std::string_view);
// Accepts the unpadded form (and tolerates trailing "=" padding).
std::optional<Bytes> base64url_decode(std::string_view);

}
