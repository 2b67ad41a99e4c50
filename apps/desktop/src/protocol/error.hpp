#pragma once

#include <string>

namespace tessarine::protocol {

// The one error text of a failed read of a protocol record.
struct ProtocolError {
    std::string message;
    const std::string& text() const { return message; }
    bool operator==(const ProtocolError&) const = default;
};

}
