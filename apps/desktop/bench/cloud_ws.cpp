// The cloud WebSocket session against the fake cloud service over loopback TLS, on a real SQLite
// file. Prints its figures:
//  - burst: 1,000 TRADE_COMMANDs sent back to back by the service; the time until all are
//    committed and acknowledged, and the command-to-acknowledgement times the service measured
//    (each includes the wait behind the commands sent before it);
//  - one at a time: 200 commands, each sent after the previous acknowledgement; the
//    command-to-acknowledgement time of a command that meets an idle link.
#include "cloud/link.hpp"
#include "database.hpp"
#include "pairing.hpp"
#include "runtime.hpp"
#include "secure_store.hpp"
#include "support/fake_cloud.hpp"
#include "support/sqlite.hpp"
#include "support/test_support.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tessarine;
using Clock = std::chrono::steady_clock;

// Builds one complete command message. Fresh ids make each command a separate row, and the
// 30-minute expiry lies well beyond the waits in main, so none lapses while it is queued behind
// others.
std::string trade_command()
{
    auto now = support::utc_now();
    return R"({"type":"TRADE_COMMAND","command":{"action":"OPEN_POSITION","payload":{"command_id":")" + support::new_uuid_text()
        + R"(","signal_id":")" + support::new_uuid_text() + R"(","account_id":"33333333-3333-4333-8333-333333333333",)"
        + R"("terminal_id":"44444444-4444-4444-8444-444444444444","symbol":"EURUSD","side":"BUY","volume":0.1,)"
        + R"("stop_loss":null,"take_profit":null,"allowed_slippage_points":null,"magic_number":0,"comment":null,)"
        + R"("issued_at":")" + support::format_json_time(now) + R"(","expires_at":")"
        + support::format_json_time(now + std::chrono::minutes(30)) + R"("}}})";
}

// The service lists its events as arrays, and the length is the count. A key that is absent or not
// an array counts as 0, so this can be polled before the first event. Each call is a round trip to
// the service.
std::size_t count_of(tessarine::testing::FakeCloud& cloud, const char* key)
{
    auto stats = cloud.command(R"({"cmd":"ws_stats"})");
    const auto* value = stats.find(key);
    return value && value->is_array() ? value->as_array().size() : 0;
}

// Keeps the order in which the service lists the values; main depends on it when it cuts off those
// of the burst.
std::vector<double> latencies(tessarine::testing::FakeCloud& cloud)
{
    auto stats = cloud.command(R"({"cmd":"ws_stats"})");
    std::vector<double> out;
    for (const auto& value : stats.find("ack_latencies_ms")->as_array())
        out.push_back(value.to_double());
    return out;
}

// Checks every 5 ms and once more after the deadline, so a condition that came true during the
// last sleep still counts.
bool wait_for(const std::function<bool()>& predicate, std::chrono::seconds limit)
{
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return predicate();
}

// Works on its own copy because it sorts, which leaves the caller's order alone.
void print_latencies(const char* name, std::vector<double> values)
{
    if (values.empty()) {
        std::printf("%s: no acknowledgements\n", name);
        return;
    }
    std::sort(values.begin(), values.end());
    // Rounds q times the count down to an index: with 200 values p90 is element 180 and p99
    // element 198. The cap keeps a q of 1 in range.
    auto at = [&](double q) { return values[std::min(values.size() - 1, std::size_t(q * double(values.size())))]; };
    std::printf("%s: n=%zu median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n", name, values.size(), at(0.5), at(0.9),
        at(0.99), values.back());
}

}

// The exit code is 0 only if the whole burst was acknowledged. A command lost in the second part
// is printed and ends that part, but does not change the code.
int main()
{
    tessarine::testing::TempDir dir;
    tessarine::testing::TempDir config_home;
    ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
    ::setenv("MOCK_CLOUD", "1", 1);
    auto pool = database::connect((dir / "agent.db").string());
    if (!pool) {
        std::fprintf(stderr, "database: %s\n", pool.error().text().c_str());
        return 1;
    }
    tessarine::testing::FakeCloud cloud;
    if (!cloud.started()) {
        std::fprintf(stderr, "the fake cloud service did not start\n");
        return 1;
    }
    // The same text is registered with the service and stored locally, and both must be in place
    // before the link task starts, since it has to present a credential that the service knows.
    std::string credential = "cred-bench";
    cloud.command(R"({"cmd":"add_credential","credential":")" + credential + "\"}");
    std::vector<std::uint8_t> bytes(credential.begin(), credential.end());
    if (!secure_store::write(dir.path(), "cloud-credential.bin", bytes)) {
        std::fprintf(stderr, "could not store the credential\n");
        return 1;
    }

    runtime::Runtime runtime(2);
    auto [handle, receiver] = cloud::make_handle();
    cloud::LinkOptions options;
    options.session.client.extra_ca_file = cloud.ca_file();
    cloud::CloudSettings settings {cloud.base_url(), "wss://127.0.0.1:" + std::to_string(cloud.port()) + "/v1/agent", std::nullopt};
    runtime.spawn("cloud link task", cloud::run_link_task(settings, dir.path(), *pool, handle->status, std::move(receiver), options));
    // Waits for the session's hello, so that connecting and the TLS handshake are not counted in
    // the burst.
    if (!wait_for([&] { return count_of(cloud, "hellos") == 1; }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the link did not connect\n");
        return 1;
    }

    constexpr std::size_t burst = 1000;
    // The whole burst goes to the service as one request, built before the clock starts, so
    // neither building the messages nor a request per command slows the sending.
    std::string line = R"({"cmd":"inject_payloads","payloads":[)";
    for (std::size_t i = 0; i < burst; ++i)
        line += (i ? "," : "") + trade_command();
    line += "]}";
    auto started = Clock::now();
    cloud.command(line);
    // Acknowledgements are polled, so the elapsed time can run a few milliseconds past the last
    // one. On a timeout it is about 60 seconds and the printed line says "NOT all".
    bool all = wait_for([&] { return count_of(cloud, "acks") >= burst; }, std::chrono::seconds(60));
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::int64_t rows = 0;
    // Counts the stored commands as a check apart from the acknowledgements: a complete burst
    // gives 1,000 rows. It stays 0 if the query cannot run.
    if (auto lease = pool->acquire()) {
        auto statement = (*lease)->prepare("SELECT COUNT(*) FROM commands");
        if (statement && statement->step().value_or(false))
            rows = statement->int64(0);
    }
    std::printf("burst: %zu commands, %s acknowledged, %lld rows, %.3f s until the last acknowledgement (%.0f commands/s)\n",
        burst, all ? "all" : "NOT all", static_cast<long long>(rows), elapsed, double(burst) / elapsed);
    print_latencies("burst command-to-ack", latencies(cloud));

    constexpr std::size_t single = 200;
    // Marks where the burst's latencies end: after a full burst this is 1,000, and the single
    // commands fill elements 1,000 to 1,199.
    auto before = latencies(cloud).size();
    for (std::size_t i = 0; i < single; ++i) {
        // Read before the command is sent; read afterwards, it could already include the new
        // acknowledgement, and the wait would then run out.
        auto acks = count_of(cloud, "acks");
        cloud.command(R"({"cmd":"inject_payloads","payloads":[)" + trade_command() + "]}");
        if (!wait_for([&] { return count_of(cloud, "acks") > acks; }, std::chrono::seconds(10))) {
            std::fprintf(stderr, "command %zu was not acknowledged\n", i);
            break;
        }
    }
    auto all_latencies = latencies(cloud);
    print_latencies("one at a time command-to-ack",
        std::vector<double>(all_latencies.begin() + std::ptrdiff_t(before), all_latencies.end()));

    // Ends the link task while the handle, the pool and the folders it works with still exist.
    runtime.stop();
    handle.reset();
    return all ? 0 : 1;
}
