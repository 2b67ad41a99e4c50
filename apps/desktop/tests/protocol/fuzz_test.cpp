// Hostile input never crashes a reader: every reader answers truncated text, very deep nesting
// and random bytes with an error value.

#include "fixtures.hpp"
#include "protocol/envelope.hpp"
#include "protocol/manage_intent.hpp"
#include "support/json.hpp"
#include "support/test_support.hpp"

#include <functional>
#include <random>

namespace tessarine::protocol {
namespace {

using namespace testing;
namespace json = support::json;

struct NamedReader {
    const char* name;
    // The error text, or nothing when the input was read.
    std::function<std::optional<std::string>(std::string_view)> read;
};

template<typename Result>
std::optional<std::string> error_of(const Result& result)
{
    if (result)
        return std::nullopt;
    return std::string(result.error().text());
}

std::vector<NamedReader> readers()
{
    static const PayloadReader<TradeAction> trade_commands =
        [](const json::Value& payload) -> std::expected<TradeAction, ProtocolError> {
        if (!payload.is_object() || !payload.find("command"))
            return std::unexpected(ProtocolError {"missing field `command`"});
        return TradeAction::deserialize(*payload.find("command"));
    };
    return {
        {"json", [](std::string_view t) { return error_of(json::parse(t)); }},
        {"intent list", [](std::string_view t) { return error_of(read_manage_intents(t)); }},
        {"intent", [](std::string_view t) { return error_of(ManageIntent::deserialize(t)); }},
        {"trade command", [](std::string_view t) { return error_of(TradeAction::from_json(t)); }},
        {"envelope", [](std::string_view t) { return error_of(parse_envelope(t)); }},
        {"cloud message", [](std::string_view t) { return error_of(receive_envelope<TradeAction>(t, trade_commands)); }},
    };
}

std::vector<std::string> valid_texts()
{
    return {
        TradeAction(open_position()).to_json(),
        TradeAction(CloseAllCommand {context(), "X", 1, 2}).to_json(),
        write_manage_intents({{ManageIntent::Close {ClosePortion::fraction(0.5)}}, {ManageIntent::SetTarget {2, 1.092}}}),
        R"({"protocol_version":2,"message_id":"a1b2c3d4-0000-4000-8000-000000000000","sent_at":"2026-03-01T08:15:30Z",)"
        R"("payload":{"type":"TRADE_COMMAND","command":)"
            + TradeAction(open_position()).to_json() + "}}",
        R"({"s":"\u00e9\ud83d\ude00\n","n":[-1,2.5e-3,18446744073709551615,true,false,null]})",
    };
}

TEST(Fuzz, TruncatedTextIsAnErrorForEveryReader)
{
    for (const auto& reader : readers()) {
        for (const auto& text : valid_texts()) {
            for (std::size_t length = 0; length < text.size(); ++length) {
                auto error = reader.read(std::string_view(text).substr(0, length));
                ASSERT_TRUE(error.has_value()) << reader.name << ": " << text.substr(0, length);
                EXPECT_FALSE(error->empty());
            }
        }
    }
}

TEST(Fuzz, DeepNestingIsRefusedWithoutRecursion)
{
    constexpr std::size_t depth = 100'000;
    const std::string inputs[] = {
        std::string(depth, '['),
        std::string(depth, '[') + std::string(depth, ']'),
        [] {
            std::string s;
            for (std::size_t i = 0; i < depth; ++i)
                s += "{\"a\":";
            return s + "1" + std::string(depth, '}');
        }(),
        "[" + std::string(depth, '{'),
        R"({"protocol_version":2,"payload":{"command":)" + std::string(depth, '[') + std::string(depth, ']') + "}}",
    };
    for (const auto& reader : readers()) {
        for (const auto& text : inputs) {
            auto error = reader.read(text);
            ASSERT_TRUE(error.has_value()) << reader.name;
            EXPECT_NE(error->find("recursion limit exceeded"), std::string::npos) << reader.name << ": " << *error;
        }
    }
}

TEST(Fuzz, RandomBytesAndMutationsNeverCrash)
{
    std::mt19937_64 random(20260301);
    auto byte = [&] { return static_cast<char>(random() & 0xFF); };
    const std::string alphabet = "{}[],:\"\\0123456789-+.eEtrufalsn \t\nu";
    auto reader_list = readers();

    for (int round = 0; round < 3000; ++round) {
        std::string text;
        std::size_t length = random() % 64;
        bool structured = round % 2 == 0;
        for (std::size_t i = 0; i < length; ++i)
            text += structured ? alphabet[random() % alphabet.size()] : byte();
        for (const auto& reader : reader_list) {
            auto error = reader.read(text);
            if (error) {
                EXPECT_FALSE(error->empty()) << reader.name;
            }
        }
    }

    // Valid texts with a few bytes changed, dropped or repeated.
    auto bases = valid_texts();
    for (int round = 0; round < 3000; ++round) {
        std::string text = bases[static_cast<std::size_t>(round) % bases.size()];
        int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            std::size_t at = random() % text.size();
            switch (random() % 3) {
            case 0:
                text[at] = random() % 2 ? byte() : alphabet[random() % alphabet.size()];
                break;
            case 1:
                text.erase(at, 1 + random() % 8);
                break;
            default:
                text.insert(at, text.substr(at, 1 + random() % 16));
            }
        }
        for (const auto& reader : reader_list) {
            auto error = reader.read(text);
            if (error) {
                EXPECT_FALSE(error->empty()) << reader.name;
            }
        }
    }

    // Random bytes are not a protocol record.
    for (int round = 0; round < 500; ++round) {
        std::string text;
        for (std::size_t i = 0, n = 1 + random() % 256; i < n; ++i)
            text += byte();
        for (std::size_t r = 1; r < reader_list.size(); ++r)
            EXPECT_TRUE(reader_list[r].read(text).has_value()) << reader_list[r].name;
    }
}

}
}
