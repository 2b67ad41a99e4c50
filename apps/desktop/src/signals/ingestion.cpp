#include "signals/ingestion.hpp"

#include "signals/errors.hpp"
#include "signals/parser.hpp"
#include "signals/store.hpp"
#include "signals/sync.hpp"
#include "support/sqlite.hpp"
#include "support/uuid.hpp"

#include <variant>

namespace tessarine::signals {

namespace sqlite = support::sqlite;

namespace {

// The signal row, the PARSED status and the SIGNAL event.
template<typename InsertSignal>
Result<void, TextError> record_signal(sqlite::Connection& connection, std::string_view source_message_id,
    support::TimePoint processed_at, InsertSignal insert_signal)
{
    TRY(as_text(insert_signal(connection)));
    TRY(as_text(sqlite::execute(connection,
        "UPDATE source_messages SET status = 'PARSED', rejection_reason = NULL, processed_at = ? WHERE id = ?",
        support::format_sql_time(processed_at), source_message_id)));
    return queue_signal_sync(connection, source_message_id);
}

}

Result<void, TextError> ingest_source_message(sqlite::Connection& connection, std::string_view source_message_id,
    std::string_view text, support::TimePoint processed_at)
{
    return ingest_source_message(connection, source_message_id, parser::parse_signal(text), processed_at);
}

Result<void, TextError> ingest_source_message(sqlite::Connection& connection, std::string_view source_message_id,
    const parser::ParseOutcome& outcome, support::TimePoint processed_at)
{
    std::string created_at = support::format_sql_time(processed_at);

    if (auto* ignored = std::get_if<parser::Ignored>(&outcome))
        return mark_source_message(connection, source_message_id, "IGNORED", ignored->reason, processed_at);
    if (auto* rejected = std::get_if<parser::Rejected>(&outcome))
        return mark_source_message(connection, source_message_id, "REJECTED", rejected->reason, processed_at);

    if (auto* entry = std::get_if<parser::ParsedEntrySignal>(&outcome)) {
        return record_signal(connection, source_message_id, processed_at, [&](sqlite::Connection& db) {
            return sqlite::execute(db,
                "INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, intent, symbol, side, "
                "order_type, entry_price, stop_loss, take_profit, created_at) "
                "VALUES (?, ?, ?, 'ENTRY', ?, ?, ?, ?, ?, ?, ?)",
                support::new_uuid_text(), source_message_id, parser_version, entry->symbol, entry->side,
                parser::to_text(entry->order_type), entry->entry_price, entry->stop_loss, entry->take_profit, created_at);
        });
    }

    const auto& manage = std::get<parser::ParsedManageSignal>(outcome);
    std::string manage_json = protocol::write_manage_intents(manage.intents);
    return record_signal(connection, source_message_id, processed_at, [&](sqlite::Connection& db) {
        return sqlite::execute(db,
            "INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, intent, symbol, side, "
            "order_type, manage_json, created_at) VALUES (?, ?, ?, 'MANAGE', ?, '', 'MARKET', ?, ?)",
            support::new_uuid_text(), source_message_id, parser_version, manage.symbol.value_or(""), manage_json,
            created_at);
    });
}

Result<void, TextError> ingest_source_message(const database::Pool& pool, std::string_view source_message_id,
    std::string_view text, support::TimePoint processed_at)
{
    TRY_ASSIGN(auto connection, as_text(pool.acquire()));
    TRY_ASSIGN(auto transaction, as_text(sqlite::Transaction::begin(*connection)));
    TRY(ingest_source_message(*connection, source_message_id, text, processed_at));
    return as_text(transaction.commit());
}

}
