#pragma once

// The signal inbox: the newest received messages with what became of them, and the removal of
// one message with what was derived from it.

#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"

#include <string_view>

namespace tessarine::app::inbox {

inline constexpr std::string_view open_trade_refusal = "this signal still has an open trade; remove it once the trade has ended";
inline constexpr std::string_view open_trade_chain_refusal =
    "a reply to this message still reaches an open trade; remove it once the trade has ended";
inline constexpr std::string_view waiting_close_refusal =
    "this instruction still waits for its entry's result; remove it once the entry has filled or ended";
inline constexpr std::string_view not_found_text = "signal inbox item was not found";

// Deletes the message; the database's cascade takes its signal, trade and routing rows. Its key is
// kept, so that a catch-up fetching it again stores nothing. Refused while the message's signal
// still has a live trade, whose ledger row later management instructions need, or is an
// instruction that acted on one, through which a later reply reaches it, or is another message on
// such a reply chain, or is a whole close (or cancel) that waits for its entry's result; checked in
// the deleting transaction.
[[nodiscard]] Result<void, TextError> delete_item(
    support::sqlite::Connection&, std::string_view message_id, const support::Clock& = support::SystemClock::instance());

}
