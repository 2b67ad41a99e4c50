#pragma once

// Management intents: what a management post asks of a trade that is already open. The parser
// builds them; the list is stored as JSON in `manage_json` and read back by routing and the
// signal summaries. This header carries only the records and their text forms, so that code that
// merely builds intents needs nothing of the JSON layer.

#include "protocol/error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessarine::support::json {
class Value;
}

namespace tessarine::protocol {

// How much of a trade a CLOSE closes.
struct ClosePortion {
    struct Full {
        bool operator==(const Full&) const = default;
    };
    // This share of the trade's volume, strictly between 0 and 1 when the parser makes it.
    struct Fraction {
        double value = 0.0;
        bool operator==(const Fraction&) const = default;
    };
    // A partial close whose share the post did not give; routing uses the configured share.
    struct Default {
        bool operator==(const Default&) const = default;
    };

    std::variant<Full, Fraction, Default> value;

    static ClosePortion full() { return {Full {}}; }
    static ClosePortion fraction(double share) { return {Fraction {share}}; }
    static ClosePortion default_share() { return {Default {}}; }

    // "FULL", "FRACTION" or "DEFAULT".
    std::string_view tag() const;

    // Appends the portion as one JSON object, e.g. {"portion":"FRACTION","value":0.5}.
    void serialize(std::string& out) const;
    // Reads a portion from an already parsed JSON value.
    [[nodiscard]] static std::expected<ClosePortion, ProtocolError> deserialize(const support::json::Value&);

    bool operator==(const ClosePortion&) const = default;
};

struct ManageIntent {
    struct Close {
        ClosePortion portion;
        bool operator==(const Close&) const = default;
    };
    struct BreakEven {
        std::int32_t offset_points = 0;
        bool operator==(const BreakEven&) const = default;
    };
    struct SetStop {
        double price = 0.0;
        bool operator==(const SetStop&) const = default;
    };
    // Take-profit level `index`, counted from 1.
    struct SetTarget {
        std::uint8_t index = 1;
        double price = 0.0;
        bool operator==(const SetTarget&) const = default;
    };
    struct CancelPending {
        bool operator==(const CancelPending&) const = default;
    };
    struct CloseAll {
        bool operator==(const CloseAll&) const = default;
    };

    // In declaration order, which is also the order of the wire names.
    std::variant<Close, BreakEven, SetStop, SetTarget, CancelPending, CloseAll> value;

    // "CLOSE", "BREAK_EVEN", "SET_STOP", "SET_TARGET", "CANCEL_PENDING" or "CLOSE_ALL".
    std::string_view kind() const;

    // Appends the intent as one compact JSON object with "kind" first.
    void serialize(std::string& out) const;
    // Reads one intent from JSON text; errors end in " at line L column C".
    [[nodiscard]] static std::expected<ManageIntent, ProtocolError> deserialize(std::string_view json_text);

    bool operator==(const ManageIntent&) const = default;
};

using ManageIntentList = std::vector<ManageIntent>;

// The compact JSON array stored in `manage_json`.
std::string write_manage_intents(const ManageIntentList&);
// Reads a whole `manage_json` text; any unreadable element makes the whole list unreadable.
[[nodiscard]] std::expected<ManageIntentList, ProtocolError> read_manage_intents(std::string_view json_text);

}
