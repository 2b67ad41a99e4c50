/*
 * Runs tables of commands through validate_command at one fixed instant, and compares the JSON
 * that command_summary gives with exact text. The builders context, open_position and pending
 * supply commands that pass; with takes a copy of one, lets a lambda change it and wraps it as a
 * TradeAction, so such a row shows only what differs from a passing command. judge folds the three
 * possible outcomes into one string to compare. The message texts are thus part of what is tested:
 * rewording one in the validator fails the rows that expect it.
 */
#include "execution.hpp"

#include "protocol/trade_action.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tessarine::execution::validation_test {
namespace {

using namespace std::chrono_literals;
namespace p = protocol;

// Ordered comparisons with NaN are false, so a check written as "volume <= 0" would let it
// through. The NaN rows pass only if the validator tests for finiteness or asks for "volume > 0".
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// The clock for the whole file. Commands are issued at this instant and judge passes it to the
// validator, so results do not depend on the date or on how slowly the tests run. The quarter
// second matters where an expiration is counted in whole seconds.
const TimePoint now = support::parse_time("2026-03-01T12:00:00.250Z").value();

// The ids are new on each call, so an expected text that contains one must read it back from the
// command. The life span runs from now to 30 seconds later, which satisfies both time checks.
p::CommandContext context()
{
    return { support::Uuid::v4(), support::Uuid::v4(), support::Uuid::v4(), now, now + 30s };
}

// This command holds the context's fields as its own members instead of a nested context, so they
// are copied over one by one. The signal id is not part of the context and gets its own value.
p::OpenPositionCommand open_position()
{
    p::OpenPositionCommand c;
    auto ctx = context();
    c.command_id = ctx.command_id;
    c.signal_id = support::Uuid::v4();
    c.account_id = ctx.account_id;
    c.terminal_id = ctx.terminal_id;
    c.symbol = "XAUUSD";
    c.side = p::Side::Buy;
    c.volume = 0.01;
    c.stop_loss = 2300;
    c.take_profit = 2400;
    c.magic_number = 260719;
    c.comment = "local Telegram signal";
    c.issued_at = ctx.issued_at;
    c.expires_at = ctx.expires_at;
    return c;
}

// Side, stops, comment and expiration are left at the type's defaults. The unchanged order passes,
// so a row that sets one of them tests that field alone.
p::PlacePendingOrderCommand pending()
{
    p::PlacePendingOrderCommand c;
    c.context = context();
    c.symbol = "EURUSD";
    c.volume = 0.1;
    c.price = 1.0925;
    return c;
}

// The strings "valid" and "expired" stand beside the rejection messages, so one column of expected
// text covers all three outcomes.
std::string judge(const p::TradeAction& action)
{
    auto outcome = validate_command(action, now);
    if (std::holds_alternative<Valid>(outcome))
        return "valid";
    if (std::holds_alternative<Expired>(outcome))
        return "expired";
    // std::get throws if the outcome holds something other than Rejected, so a fourth kind of
    // outcome would fail the test instead of passing as a message.
    return std::get<Rejected>(outcome).message;
}

// Callers must name Command explicitly, as in with<Open>: it cannot be deduced from a lambda,
// which is not itself a std::function. The command is taken by value, so the change touches only
// this row's copy.
template<typename Command>
p::TradeAction with(Command command, const std::function<void(Command&)>& change)
{
    change(command);
    return p::TradeAction(std::move(command));
}

// Rows with two faults fix the order of the checks, since only the first fault is reported. Issued
// at now + 60s and expiring at now - 1s gives "expired", not the life span message; volume 0 with
// symbol "X/Y" gives the symbol message. A partial close with ticket 0 and volume 0 reports the
// volume, whereas a modification with ticket 0 and no stops reports the position. Reordering
// checks in the validator breaks these rows.
TEST(ValidateCommand, ChecksInOrderWithTheirMessages)
{
    const std::string volume = "volume must be a positive finite number";
    const std::string symbol = "symbol is invalid";
    const std::string stops = "stopLoss and takeProfit must be positive finite numbers";
    const std::string comment = "comment exceeds 128 bytes";
    const std::string pending_prices = "pending price and optional SL/TP must be positive finite numbers";
    const std::string position = "position ticket or symbol is invalid";
    using Open = p::OpenPositionCommand;
    using Pending = p::PlacePendingOrderCommand;
    // The optional prices are stop loss first, then take profit. Passing std::nullopt leaves one
    // out, which is allowed as long as the other is given.
    auto modify = [](std::uint64_t ticket, std::optional<double> sl, std::optional<double> tp) {
        return p::TradeAction(p::ModifyPositionCommand { context(), ticket, "XAUUSD", sl, tp });
    };
    // Rounded down, 12:00:00.250 becomes 12:00:00. An expiration in that same second is refused,
    // and the next one, 12:00:01, is accepted although it is only 750 ms ahead.
    const auto now_unix = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();

    // Neighbouring rows sit on both sides of a limit: expiry at now is too late and 1 ns after it
    // is in time, 32 symbol bytes pass and 33 do not, 128 comment bytes pass and 129 do not. The 1
    // ns row needs a TimePoint that can hold nanoseconds. An absent optional and an empty one
    // differ: closing all with no symbol is valid, with the symbol "" it is refused.
    const std::pair<p::TradeAction, std::string> cases[] = {
        { open_position(), "valid" },
        // Time first: expiry against the clock, then the life span.
        { with<Open>(open_position(), [](auto& c) { c.expires_at = now; }), "expired" },
        { with<Open>(open_position(), [](auto& c) { c.expires_at = now + 1ns; }), "valid" },
        { with<Open>(open_position(), [](auto& c) { c.issued_at = now + 60s; c.expires_at = now - 1s; }), "expired" },
        { with<Open>(open_position(), [](auto& c) { c.issued_at = c.expires_at; }), "expiresAt must be after issuedAt" },
        { with<Open>(open_position(), [](auto& c) { c.issued_at = c.expires_at = now; }), "expired" },
        { with<Open>(open_position(), [](auto& c) { c.volume = 0; c.symbol = "X/Y"; }), symbol },
        // Symbols: trimmed for the check only, 1 to 32 bytes of the allowed characters.
        { with<Open>(open_position(), [](auto& c) { c.symbol = " \tXAUUSD\u3000"; }), "valid" },
        { with<Open>(open_position(), [](auto& c) { c.symbol = "XAUUSD.m"; }), "valid" },
        { with<Open>(open_position(), [](auto& c) { c.symbol = "US30#"; }), "valid" },
        { with<Open>(open_position(), [](auto& c) { c.symbol = "GER_40-cash"; }), "valid" },
        { with<Open>(open_position(), [](auto& c) { c.symbol = ""; }), symbol },
        { with<Open>(open_position(), [](auto& c) { c.symbol = "  "; }), symbol },
        { with<Open>(open_position(), [](auto& c) { c.symbol = std::string(32, 'A'); }), "valid" },
        { with<Open>(open_position(), [](auto& c) { c.symbol = std::string(33, 'A'); }), symbol },
        { with<Open>(open_position(), [](auto& c) { c.symbol = "\u00c9URUSD"; }), symbol },
        // Volumes and stops.
        { with<Open>(open_position(), [](auto& c) { c.volume = 0; }), volume },
        { with<Open>(open_position(), [](auto& c) { c.volume = -0.0; }), volume },
        { with<Open>(open_position(), [](auto& c) { c.volume = nan; }), volume },
        { with<Open>(open_position(), [](auto& c) { c.volume = inf; }), volume },
        { with<Open>(open_position(), [](auto& c) { c.volume = std::numeric_limits<double>::denorm_min(); }), "valid" },
        { with<Open>(open_position(), [](auto& c) { c.stop_loss.reset(); c.take_profit.reset(); }), "valid" },
        { with<Open>(open_position(), [](auto& c) { c.stop_loss = -1; }), stops },
        { with<Open>(open_position(), [](auto& c) { c.take_profit = nan; }), stops },
        // Comments count bytes, not characters.
        { with<Open>(open_position(), [](auto& c) { c.comment = std::string(128, 'c'); }), "valid" },
        { with<Open>(open_position(), [](auto& c) { c.comment = std::string(129, 'c'); }), comment },
        { with<Open>(open_position(), [](auto& c) {
              // emplace replaces the builder's comment with an empty string. The euro sign takes 3
              // bytes in UTF-8, so 43 of them make 129 bytes, one over the limit, in only 43
              // characters.
              c.comment.emplace();
              for (int i = 0; i < 43; ++i)
                  *c.comment += "\u20ac";
          }),
            comment },
        { with<Open>(open_position(), [](auto& c) { c.comment.reset(); }), "valid" },
        // Pending orders.
        { pending(), "valid" },
        { with<Pending>(pending(), [](auto& c) { c.symbol = "a b"; }), symbol },
        { with<Pending>(pending(), [](auto& c) { c.volume = 0; }), volume },
        { with<Pending>(pending(), [](auto& c) { c.price = 0; }), pending_prices },
        { with<Pending>(pending(), [](auto& c) { c.stop_loss = -5; }), pending_prices },
        { with<Pending>(pending(), [](auto& c) { c.take_profit = inf; }), pending_prices },
        { with<Pending>(pending(), [&](auto& c) { c.expiration_unix = now_unix; }),
            "pending order expiration must be in the future" },
        { with<Pending>(pending(), [&](auto& c) { c.expiration_unix = now_unix + 1; }), "valid" },
        { with<Pending>(pending(), [](auto& c) { c.comment = std::string(129, 'c'); }), comment },
        // Position commands.
        { modify(7, 2300, std::nullopt), "valid" },
        { modify(7, std::nullopt, std::nullopt), "at least one of stopLoss or takeProfit is required" },
        { modify(0, std::nullopt, std::nullopt), position },
        { modify(7, 2300, -1), "SL/TP must be positive finite numbers" },
        { modify(7, 0, 2400), "SL/TP must be positive finite numbers" },
        { p::TradeAction(p::PositionCommand { context(), 7, "XAUUSD", 20 }), "valid" },
        { p::TradeAction(p::PositionCommand { context(), 0, "XAUUSD", 20 }), position },
        { p::TradeAction(p::PositionCommand { context(), 7, "XAU/USD", 20 }), position },
        { p::TradeAction(p::PartialCloseCommand { context(), 7, "XAUUSD", 0.5, 20 }), "valid" },
        { p::TradeAction(p::PartialCloseCommand { context(), 0, "XAUUSD", 0, 20 }), volume },
        { p::TradeAction(p::PartialCloseCommand { context(), 0, "XAUUSD", 0.5, 20 }), position },
        { p::TradeAction(p::CancelPendingOrderCommand { context(), 9, "XAUUSD" }), "valid" },
        { p::TradeAction(p::CancelPendingOrderCommand { context(), 0, "XAUUSD" }), "order ticket or symbol is invalid" },
        { p::TradeAction(p::BreakEvenCommand { context(), 7, "XAUUSD", -40 }), "valid" },
        { p::TradeAction(p::BreakEvenCommand { context(), 0, "XAUUSD", 0 }), position },
        { p::TradeAction(p::CloseAllCommand { context(), std::nullopt, std::nullopt, std::nullopt }), "valid" },
        { p::TradeAction(p::CloseAllCommand { context(), "", 260719, 20 }), symbol },
        { p::TradeAction(p::CloseAllCommand { context(), "GOLD", 260719, 20 }), "valid" },
    };
    int index = 0;
    for (const auto& [action, expected] : cases)
        EXPECT_EQ(judge(action), expected) << "case " << index++ << " " << action.kind_name();
}

// The summary reports values as they stand: the symbol " x " keeps its spaces. A kind without a
// side, symbol or volume still has the key, with null, and a NaN volume is also null because JSON
// has no such number.
TEST(CommandSummary, SymbolSideAndVolumeByKind)
{
    auto open = open_position();
    // A whole number shows that the volume is written as a floating-point value, "1.0" and not
    // "1".
    open.volume = 1;
    const std::pair<p::TradeAction, std::string> cases[] = {
        { open, R"("side":"BUY","symbol":"XAUUSD","volume":1.0})" },
        { with<p::OpenPositionCommand>(open_position(), [](auto& c) { c.volume = nan; c.side = p::Side::Sell; c.symbol = " x "; }),
            R"("side":"SELL","symbol":" x ","volume":null})" },
        { pending(), R"("side":null,"symbol":"EURUSD","volume":0.1})" },
        { p::TradeAction(p::PartialCloseCommand { context(), 7, "XAUUSD", 0.5, 20 }),
            R"("side":null,"symbol":"XAUUSD","volume":0.5})" },
        { p::TradeAction(p::ModifyPositionCommand { context(), 7, "XAUUSD", 1, std::nullopt }),
            R"("side":null,"symbol":"XAUUSD","volume":null})" },
        { p::TradeAction(p::CloseAllCommand { context(), std::nullopt, std::nullopt, std::nullopt }),
            R"("side":null,"symbol":null,"volume":null})" },
    };
    for (const auto& [action, tail] : cases) {
        // Sorted keys make the text predictable, with account_id first. Comparing the whole text
        // also means that a key added to the summary fails the test.
        auto text = support::json::to_sorted_string(command_summary(action));
        EXPECT_EQ(text, "{\"account_id\":\"" + action.context().account_id.to_string() + "\"," + tail);
    }
}

}
}
