#pragma once

// The words the user sees for routing refusals, trade command kinds and management instructions.
// All of these are pure and cannot fail.

#include <string>
#include <string_view>

namespace tessarine::protocol {
struct ManageIntent;
}
namespace tessarine::support::json {
class Writer;
}

namespace tessarine::routing {

struct RefusalExplanation {
    std::string message;      // a full sentence for the user
    std::string action_route; // the front-end path the button opens
    std::string action_label; // the button's caption
    bool operator==(const RefusalExplanation&) const = default;
};

// Its JSON form: {"message":...,"actionRoute":...,"actionLabel":...}.
void write_refusal_explanation(support::json::Writer&, const RefusalExplanation&);

// For a routing refusal reason (exact, case-sensitive match), what to tell the user and where
// to send them.
RefusalExplanation explain_refusal(std::string_view reason);

// A short label for one management instruction ("Close 50%", "TP2 to 1.0925").
std::string manage_intent_label(const protocol::ManageIntent&);

// A short label for a trade command kind ("OPEN_POSITION" gives "Position").
std::string action_kind_label(std::string_view kind);

// The text with its first character upper-cased by the full Unicode mapping (ß gives SS).
std::string capitalize_first(std::string_view);

// Shortest decimal text that reads back to the same value, without exponent and without a
// trailing ".0" (1950, 1.0925, 0.1).
std::string format_plain_number(double);

}
