#include "sources/event.hpp"

namespace tessarine::sources {

std::expected<SourceType, SourceError> parse_requested_source_type(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (auto type = parse_source_type(upper))
        return *type;
    return std::unexpected(SourceError::unknown_source(std::move(upper)));
}

std::string make_account_id(SourceType type, std::string_view configured_id)
{
    std::string id(to_lower_text(type));
    id += ':';
    id += configured_id;
    return id;
}

}
