/*
 * Decides which configured destinations may receive a signal, and how large the order for each is.
 * `select_destinations` reads the enabled rows, and `examine` checks each against its terminal,
 * ending in a `UsableDestination` or a reason for refusal. The remaining functions serve the later
 * steps: `BrokerMappings::find` gives the broker's symbol and volume limits, `size_volume` fits
 * the volume to them, and `destination_capability_refusal` tells whether the platform can carry
 * out a given action. They share no state beyond the database, apart from the mapping that
 * `BrokerMappings` keeps.
 */
#include "routing/destinations.hpp"

#include "routing/rows.hpp"
#include "routing/symbols.hpp"
#include "support/crypto.hpp"
#include "support/sqlite.hpp"
#include "support/utf8.hpp"

#include <cmath>

namespace tessarine::routing {

namespace sqlite = support::sqlite;
using support::TimePoint;

TextError persistence_failure(std::string_view cause)
{
    return TextError {std::string(persistence_failed_prefix) + std::string(cause)};
}

namespace {

struct DestinationRow {
    std::string destination_id;
    std::string destination_type;
    std::optional<std::string> terminal_id;
    double volume_multiplier = 1.0;
    std::optional<double> fixed_volume;
    std::optional<TimePoint> enabled_at;
};

// The part of a terminal's row that `examine` judges. `disconnected` is true whenever
// `disconnected_at` holds a value.
struct TerminalRow {
    std::string destination_type;
    std::optional<std::string> account_login;
    std::optional<std::string> broker;
    std::optional<std::string> margin_mode;
    std::optional<TimePoint> last_seen_at;
    bool disconnected = false;
};

// Reads all enabled rows before any is examined. `rowid` breaks ties between equal `created_at`
// values, so the order is stable from call to call.
Result<std::vector<DestinationRow>, TextError> read_enabled_destinations(sqlite::Connection& db)
{
    auto failed = [](const sqlite::Error& e) { return persistence_failure(e.text()); };
    auto stmt = db.prepare("SELECT destination_id, destination_type, terminal_id, volume_multiplier, fixed_volume, enabled_at "
                           "FROM routing_destinations WHERE enabled = 1 ORDER BY created_at, rowid");
    if (!stmt)
        return std::unexpected(failed(stmt.error()));
    std::vector<DestinationRow> rows;
    while (true) {
        auto row = stmt->step();
        if (!row)
            return std::unexpected(failed(row.error()));
        if (!*row)
            break;
        DestinationRow destination {
            .destination_id = stmt->text(0),
            .destination_type = stmt->text(1),
            .terminal_id = stmt->optional_text(2),
            .volume_multiplier = stmt->real(3),
            .fixed_volume = stmt->optional_real(4),
            .enabled_at = std::nullopt,
        };
        // NULL stays empty and later makes `examine` refuse this one destination. Text that is not
        // a time fails the whole selection instead.
        if (auto enabled_at = stmt->optional_text(5)) {
            destination.enabled_at = support::parse_time(*enabled_at);
            if (!destination.enabled_at)
                return std::unexpected(persistence_failure("enabled_at of destination " + destination.destination_id
                    + " is not a time: " + *enabled_at));
        }
        rows.push_back(std::move(destination));
    }
    return rows;
}

// Has three outcomes: an error when the row cannot be read, an empty optional when no terminal has
// this id, and otherwise the row.
Result<std::optional<TerminalRow>, TextError> read_terminal(sqlite::Connection& db, const std::string& terminal_id)
{
    TRY_ASSIGN(auto row, read_first_row(db, persistence_failed_prefix,
        "SELECT destination_type, account_login, broker, margin_mode, last_seen_at, disconnected_at "
        "FROM terminal_instances WHERE id = ?",
        terminal_id));
    if (!row)
        return std::optional<TerminalRow> {};
    TerminalRow terminal {
        .destination_type = row->text(0),
        .account_login = row->optional_text(1),
        .broker = row->optional_text(2),
        .margin_mode = row->optional_text(3),
        .last_seen_at = std::nullopt,
        .disconnected = !row->is_null(5),
    };
    // A time column holding something that is not a time makes the row unreadable.
    for (int column : {4, 5}) {
        if (auto text = row->optional_text(column)) {
            auto time = support::parse_time(*text);
            if (!time)
                return std::unexpected(persistence_failure("terminal " + terminal_id + " holds a time that does not read: " + *text));
            // Column 5, `disconnected_at`, is parsed only to validate it; its value is not kept.
            if (column == 4)
                terminal.last_seen_at = time;
        }
    }
    return std::optional<TerminalRow>(std::move(terminal));
}

// The one destination's verdict: usable, or the reason it is not.
Result<UsableDestination, std::string> examine(sqlite::Connection& db, const DestinationRow& row,
    const LocalRoutingSettings& settings, TimePoint received_at, TimePoint now)
{
    // Keeps a newly enabled destination from acting on older signals. Enabled at 10:05, it refuses
    // a signal received at 10:00; equal times are accepted.
    if (!row.enabled_at || *row.enabled_at > received_at)
        return std::unexpected("destination was enabled after this signal arrived");
    if (!row.terminal_id)
        return std::unexpected("this destination type cannot be routed to in this version yet");
    // A fixed volume on the destination replaces both the general setting and the multiplier. With
    // a setting of 0.10 and a multiplier of 2.0 the volume is 0.20, but a fixed volume of 0.05
    // gives 0.05. It is not yet fitted to the broker's grid.
    double volume = row.fixed_volume ? *row.fixed_volume : settings.fixed_volume * row.volume_multiplier;

    // A failed read becomes a refusal of this destination only, so the others are still examined.
    auto terminal = read_terminal(db, *row.terminal_id);
    if (!terminal)
        return std::unexpected(std::move(terminal.error().message));
    if (!*terminal)
        return std::unexpected("routing terminal no longer exists");
    const TerminalRow& t = **terminal;
    auto descriptor = PlatformDescriptor::for_destination_type(t.destination_type);
    if (!descriptor)
        return std::unexpected("routing terminal uses a destination this version does not support");
    // The type is stored on both rows, and the capabilities below come from the terminal's. If the
    // two differ, the destination was set up for another platform.
    if (row.destination_type != t.destination_type)
        return std::unexpected("terminal no longer matches the platform this destination was configured for");
    if (t.disconnected || terminal_is_stale(t.last_seen_at, now))
        return std::unexpected("routing terminal is offline");
    // A login of blanks only counts as missing. Trimming is just for this test: the account id
    // below is built from the login as stored.
    if (!t.account_login || support::utf8::trim(*t.account_login).empty())
        return std::unexpected("terminal account identity is missing");
    auto terminal_uuid = support::Uuid::parse(*row.terminal_id);
    if (!terminal_uuid)
        return std::unexpected("terminal ID is invalid");

    // The view points into `terminal`, which stays alive until the return.
    std::optional<std::string_view> margin_mode;
    if (t.margin_mode)
        margin_mode = *t.margin_mode;
    return UsableDestination {
        .destination_id = row.destination_id,
        .terminal_id = *row.terminal_id,
        .capabilities = descriptor->capabilities(margin_mode),
        .terminal_uuid = *terminal_uuid,
        .account_uuid = destination_account_id(descriptor->short_name(), *row.terminal_id, t.broker.value_or(""),
            t.account_login.value_or("")),
        .volume = volume,
    };
}

}

Result<DestinationSelection, TextError> select_destinations(const database::Pool& pool,
    const LocalRoutingSettings& settings, TimePoint received_at, TimePoint now)
{
    auto lease = pool.acquire();
    if (!lease)
        return std::unexpected(persistence_failure(lease.error().text()));
    return select_destinations(**lease, settings, received_at, now);
}

// Succeeds even if every destination was refused, so callers must look at `usable` and not only at
// the result. It fails when the destination rows cannot be read or none is enabled. Both lists
// keep the order of the rows.
Result<DestinationSelection, TextError> select_destinations(sqlite::Connection& db,
    const LocalRoutingSettings& settings, TimePoint received_at, TimePoint now)
{
    TRY_ASSIGN(auto rows, read_enabled_destinations(db));
    if (rows.empty())
        return std::unexpected(TextError {"no routing destination is configured"});

    DestinationSelection selection;
    for (const auto& row : rows) {
        auto verdict = examine(db, row, settings, received_at, now);
        if (verdict)
            selection.usable.push_back(std::move(*verdict));
        else
            selection.refused.push_back({row.destination_id, std::move(verdict.error())});
    }
    return selection;
}

// A terminal never seen is stale. One seen exactly `terminal_offline_after` ago is not yet.
bool terminal_is_stale(std::optional<TimePoint> last_seen_at, TimePoint at)
{
    return !last_seen_at || *last_seen_at < at - terminal_offline_after;
}

// The same four inputs give the same id on each call, so no table of ids is needed. A change of
// broker or login on the same terminal gives a different account id. The layout of the name is
// part of the identity: altering a separator or the order would change the id of every account.
support::Uuid destination_account_id(std::string_view short_name, std::string_view terminal_id,
    std::string_view broker, std::string_view account_login)
{
    // Name-based (version 5) in the URL namespace.
    static constexpr std::array<std::uint8_t, 16> url_namespace {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80,
        0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    std::string name;
    // The extra 5 is for the separators: three characters in "://" and two single slashes.
    name.reserve(url_namespace.size() + short_name.size() + terminal_id.size() + broker.size() + account_login.size() + 5);
    name.append(url_namespace.begin(), url_namespace.end());
    name.append(short_name).append("://").append(terminal_id).append("/").append(broker).append("/").append(account_login);

    auto digest = support::sha1(name);
    std::array<std::uint8_t, 16> bytes {};
    // SHA-1 yields 20 bytes, of which a UUID takes the first 16.
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    // Sets the version in the high half of byte 6 and keeps the low half: 0xab becomes 0x5b. The
    // next line sets the top two bits of byte 8 to the standard variant: 0xff becomes 0xbf.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return support::Uuid(bytes);
}

// For a single lookup. To ask about several destinations for one symbol, keep a `BrokerMappings`
// object, which reuses the shared mapping.
Result<std::optional<BrokerMapping>, sqlite::Error> find_broker_mapping(
    sqlite::Connection& db, std::string_view destination_id, std::string_view provider_symbol)
{
    return BrokerMappings(db, provider_symbol).find(destination_id);
}

// A mapping made for the destination wins as a whole over the one in `local_symbol_mappings`;
// limits from the two are not mixed. With neither, the result is an empty optional and not an
// error.
Result<std::optional<BrokerMapping>, sqlite::Error> BrokerMappings::find(std::string_view destination_id)
{
    auto read = [&](std::string_view sql, auto... args) -> Result<std::optional<BrokerMapping>, sqlite::Error> {
        TRY_ASSIGN(auto stmt, m_db.prepare(sql));
        TRY(stmt.bind_all(args...));
        TRY_ASSIGN(bool row, stmt.step());
        if (!row)
            return std::optional<BrokerMapping> {};
        return BrokerMapping {stmt.text(0), stmt.real(1), stmt.real(2), stmt.real(3)};
    };
    TRY_ASSIGN(auto own,
        read("SELECT broker_symbol, volume_min, volume_max, volume_step FROM destination_symbol_mappings "
             "WHERE destination_id = ? AND provider_symbol = ?",
            destination_id, std::string_view(m_provider_symbol)));
    if (own)
        return own;
    // The shared mapping depends only on the provider symbol, so it can serve other destinations
    // too. A change to the table after it was loaded is not seen by this object.
    if (!m_global) {
        TRY_ASSIGN(auto global, read("SELECT broker_symbol, volume_min, volume_max, volume_step FROM local_symbol_mappings "
                                     "WHERE provider_symbol = ?",
                                    std::string_view(m_provider_symbol)));
        m_global = std::move(global);
    }
    return *m_global;
}

// Treats the two limits differently: a volume below the minimum is refused, since raising it would
// trade more than configured, while one above the maximum is cut down to it.
Result<double, TextError> size_volume(double volume, const BrokerMapping& mapping)
{
    // Also protects the division in `round_down_onto_grid` from a zero, negative or non-finite
    // step.
    if (!is_positive_finite(mapping.volume_min) || !is_positive_finite(mapping.volume_step)
        || !std::isfinite(mapping.volume_max) || mapping.volume_max < mapping.volume_min || !std::isfinite(volume))
        return std::unexpected(TextError {"the broker symbol mapping has no usable volume grid"});
    if (mapping.volume_min > volume)
        return std::unexpected(TextError {"fixed volume is below the mapped broker minimum"});
    // With minimum 0.01, maximum 1.0 and step 0.01, 0.057 becomes 0.05 and 5.0 becomes 1.0.
    // Rounding after the cut keeps the result on the grid when the maximum itself is off it.
    return round_down_onto_grid(std::min(volume, mapping.volume_max), mapping.volume_min, mapping.volume_step);
}

double round_down_onto_grid(double volume, double origin, double step)
{
    // The small addition absorbs the error of the division, so 0.03 on a 0.01 grid stays 0.03.
    double steps = std::floor((volume - origin) / step + 0.000000001);
    // The grid counts from `origin`, not from zero: with origin 0.01 and step 0.1, 0.25 holds two
    // whole steps and gives 0.21. Rounding to eight decimals removes the binary residue of the
    // arithmetic.
    return std::round((steps * step + origin) * 100000000.0) / 100000000.0;
}

// An empty result means the action may go ahead; otherwise the text is the reason. It looks only
// at the kind and, for a pending order, at its expiry, not at volumes or prices.
std::optional<std::string> destination_capability_refusal(
    const PlatformCapabilities& capabilities, const protocol::TradeAction& action)
{
    using protocol::TradeActionKind;
    switch (action.kind()) {
    case TradeActionKind::PlacePendingOrder: {
        if (!capabilities.accepts_pending_orders)
            return "this destination does not accept pending orders";
        // `std::get` cannot throw here, because `kind()` is the index of the alternative the
        // variant holds.
        const auto& order = std::get<protocol::PlacePendingOrderCommand>(action.payload());
        if (order.expiration_unix && !capabilities.expires_pending_orders)
            return "this destination cannot expire a pending order; remove the expiry to route it";
        return std::nullopt;
    }
    case TradeActionKind::PartialClose:
        if (capabilities.partial_close_mode == PartialCloseMode::Unsupported)
            return "this destination cannot close part of a position";
        return std::nullopt;
    case TradeActionKind::CancelPendingOrder:
        if (!capabilities.accepts_pending_orders)
            return "this destination does not accept pending orders";
        return std::nullopt;
    case TradeActionKind::MoveStopToBreakEven:
        if (!capabilities.holds_break_even)
            return "this destination cannot hold a break-even stop";
        return std::nullopt;
    case TradeActionKind::CloseAll:
        if (!capabilities.closes_all)
            return "this destination cannot close every position in one command";
        return std::nullopt;
    // These three kinds depend on no capability flag, so they pass for every destination.
    case TradeActionKind::OpenPosition:
    case TradeActionKind::ModifyPosition:
    case TradeActionKind::ClosePosition:
        return std::nullopt;
    }
    return std::nullopt;
}

}
