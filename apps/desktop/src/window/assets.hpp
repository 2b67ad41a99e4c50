#pragma once

// Serving of the embedded front end: which asset answers a request path, and with what type and
// headers. Shared by the GTK host and tests.

#include "support/embedded.hpp"
#include "support/result.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tessarine::window::assets {

struct Answer {
    const embedded::File* file = nullptr; // null only when the table has no index.html
    std::string_view content_type;
    bool is_html = false;
};

// The request path (the part after the origin, with or without its leading "/", no query) to the
// asset that answers it. Every path ends at index.html when nothing closer exists.
Answer lookup(std::span<const embedded::File> table, std::string_view path);

std::string_view content_type_for(std::string_view path);

// The bytes of an embedded file as they are served: a compressed file is decompressed, and must
// come out at exactly its recorded size.
Result<std::string, TextError> contents(const embedded::File& file);

// The content security policy of the page.
std::string content_security_policy();

}
