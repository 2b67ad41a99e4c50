#pragma once

#include "protocol/trade_action.hpp"
#include "support/time.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tessarine::protocol::testing {

inline support::Uuid id(std::string_view text)
{
    return *support::Uuid::parse(text);
}

// The ids as written, and the records' ids read from them.
inline const std::string C = "11111111-1111-4111-8111-111111111111";
inline const std::string S = "22222222-2222-4222-8222-222222222222";
inline const std::string A = "33333333-3333-4333-8333-333333333333";
inline const std::string T = "44444444-4444-4444-8444-444444444444";

inline const support::Uuid command_id = id(C);
inline const support::Uuid signal_id = id(S);
inline const support::Uuid account_id = id(A);
inline const support::Uuid terminal_id = id(T);

inline support::TimePoint at(std::string_view text)
{
    return *support::parse_time(text);
}

inline CommandContext context()
{
    return {command_id, account_id, terminal_id, at("2026-03-01T08:15:30.250Z"), at("2026-03-01T08:16:00Z")};
}

// The context as written, to splice into payload texts.
inline const std::string context_json = R"("command_id":")" + C + R"(","account_id":")" + A + R"(","terminal_id":")" + T
    + R"(","issued_at":"2026-03-01T08:15:30.250Z","expires_at":"2026-03-01T08:16:00Z")";
inline const std::string& CTX = context_json;

inline OpenPositionCommand open_position()
{
    OpenPositionCommand c;
    c.command_id = command_id;
    c.signal_id = signal_id;
    c.account_id = account_id;
    c.terminal_id = terminal_id;
    c.symbol = "XAUUSD";
    c.side = Side::Buy;
    c.volume = 0.01;
    c.stop_loss = 2340.5;
    c.take_profit = 2360.0;
    c.allowed_slippage_points = 20;
    c.magic_number = 260719;
    c.comment = "local Telegram signal";
    c.issued_at = at("2026-03-01T08:15:30.250Z");
    c.expires_at = at("2026-03-01T08:16:00Z");
    return c;
}

// Splits "message at line L column C" into the message, checking the suffix is there.
inline std::string without_position(const std::string& text)
{
    static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(text, match, suffix)) << "no position in: " << text;
    return match.empty() ? text : text.substr(0, static_cast<std::size_t>(match.position(0)));
}

}
