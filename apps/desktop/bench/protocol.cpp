// Writing and reading trade commands and cloud envelopes.

#include "protocol/envelope.hpp"
#include "protocol/trade_action.hpp"
#include "support/json.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace tessarine;
using namespace tessarine::protocol;
namespace json = support::json;

// Each call draws new ids, but a UUID's text has a fixed length and all other fields are constant,
// so the texts of two calls are equally long and byte rates can be compared between runs.
TradeAction typical_open_position()
{
    OpenPositionCommand c;
    c.command_id = support::Uuid::v4();
    c.signal_id = support::Uuid::v4();
    c.account_id = support::Uuid::v4();
    c.terminal_id = support::Uuid::v4();
    c.symbol = "XAUUSD";
    c.side = Side::Buy;
    c.volume = 0.01;
    c.stop_loss = 2340.5;
    c.take_profit = 2360.25;
    c.allowed_slippage_points = 20;
    c.magic_number = 260719;
    c.comment = "local Telegram signal";
    // The results are dereferenced unchecked, which holds only while both literals parse. The
    // command expires 30 seconds after it is issued.
    c.issued_at = *support::parse_time("2026-03-01T08:15:30.250Z");
    c.expires_at = *support::parse_time("2026-03-01T08:16:00.250Z");
    return c;
}

// An envelope just under the 1 MiB limit: a trade command plus an event-like payload of many
// small records, the mix of strings and numbers the channel carries.
std::string envelope_of_one_mebibyte()
{
    json::Value records = json::Value::array();
    std::string command = typical_open_position().to_json();
    ProtocolEnvelope envelope = ProtocolEnvelope::create(json::Value::object(), support::utc_now());
    // Measuring writes the whole envelope out, a cost that grows with the history, which is why
    // the loop below measures only once per 200 records.
    auto size = [&] { return envelope.to_json().size(); };
    json::Value payload = json::Value::object();
    // The command's text is parsed again so that it sits in the payload as an object, which the
    // reader in read_envelope_1mib looks up by this key, and not as a quoted string.
    payload.add("type", "TRADE_COMMAND").add("command", *json::parse(command));
    for (int i = 0;; ++i) {
        json::Value record = json::Value::object();
        // Price and ticket change with i, so the numbers differ from record to record: i = 250
        // gives a price of 1.0825 and ticket 100250.
        record.add("id", support::Uuid::v4().to_string()).add("price", 1.08 + i * 1e-5).add("ticket", 100000 + i)
            .add("symbol", "EURUSD").add("open", i % 2 == 0);
        records.push(std::move(record));
        // About 22 KiB per check, so stopping 32 KiB short keeps the text under the limit.
        if (i % 200 == 199) {
            // Each check starts from the base payload, which has no history, so the envelope holds
            // one history list with all records so far and not one from an earlier check.
            envelope.payload = payload;
            envelope.payload.add("history", records);
            // The check before this one was still at or under the limit less 32 KiB, and 200
            // records add about 22 KiB, so the text ends roughly 10 KiB or more below the limit.
            // This is the loop's only way out.
            if (size() > max_cloud_message_bytes - 32 * 1024)
                break;
        }
    }
    // The envelope still holds the payload just measured, so the returned text is the one whose
    // size passed the check.
    return envelope.to_json();
}

void write_open_position(benchmark::State& state)
{
    auto action = typical_open_position();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = action.to_json();
        // The length is summed from what was really written; the readers below know their input
        // beforehand and multiply instead.
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(write_open_position);

void read_open_position(benchmark::State& state)
{
    auto text = typical_open_position().to_json();
    for (auto _ : state) {
        auto action = TradeAction::from_json(text);
        benchmark::DoNotOptimize(action);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(read_open_position);

// What the bridge does on every hand-out: parse the stored text and write it with sorted keys.
void sorted_rewrite_open_position(benchmark::State& state)
{
    auto text = typical_open_position().to_json();
    for (auto _ : state) {
        // Parsing is part of the measured work here. The dereference relies on the text coming
        // from to_json, so it must be valid JSON.
        auto sorted = json::to_sorted_string(*json::parse(text));
        benchmark::DoNotOptimize(sorted);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(sorted_rewrite_open_position);

void write_envelope_1mib(benchmark::State& state)
{
    auto text = envelope_of_one_mebibyte();
    state.counters["message_bytes"] = static_cast<double>(text.size());
    // The parsed envelope only supplies the id, the time and the payload for the outgoing one. All
    // of this happens before the loop, so just the writing is timed.
    auto envelope = parse_envelope(text);
    ProtocolEnvelope outgoing;
    outgoing.message_id = envelope->message_id;
    outgoing.sent_at = envelope->sent_at;
    outgoing.payload = envelope->payload;
    for (auto _ : state) {
        auto out = outgoing.to_json();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(write_envelope_1mib)->Unit(benchmark::kMillisecond);

void read_envelope_1mib(benchmark::State& state)
{
    auto text = envelope_of_one_mebibyte();
    PayloadReader<TradeAction> commands = [](const json::Value& payload) -> std::expected<TradeAction, ProtocolError> {
        // The reader needs a payload with a "command" key, which envelope_of_one_mebibyte puts
        // there. It converts only that part, though the text received also carries the whole
        // history.
        return TradeAction::deserialize(*payload.find("command"));
    };
    for (auto _ : state) {
        auto envelope = receive_envelope<TradeAction>(text, commands);
        if (!envelope)
            state.SkipWithError(envelope.error().text().c_str());
        benchmark::DoNotOptimize(envelope);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(read_envelope_1mib)->Unit(benchmark::kMillisecond);

// The worst case a peer can send within the limit: 1 MiB of opening brackets.
void refuse_deep_1mib(benchmark::State& state)
{
    std::string text(max_cloud_message_bytes, '[');
    // The template needs a reader for the payload, but brackets that are never closed are not
    // valid JSON, so no payload comes out of this text for it to keep.
    PayloadReader<json::Value> keep = [](const json::Value& v) -> std::expected<json::Value, ProtocolError> { return v; };
    for (auto _ : state) {
        auto envelope = receive_envelope<json::Value>(text, keep);
        benchmark::DoNotOptimize(envelope);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(refuse_deep_1mib)->Unit(benchmark::kMicrosecond);

}

BENCHMARK_MAIN();
