// Pairing the device with the user's account at the cloud service, and the pairing status.

#include "pairing.hpp"

// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cloud/endpoint.hpp"
#include "cloud/status.hpp"
#include "database/async.hpp"
#include "lib.hpp"
#include "support/utf8.hpp"

namespace tessarine::pairing {

namespace {

struct DeviceRow {
    std::string id;
    std::string public_key;
    std::optional<std::string> display_name;
    std::optional<std::string> paired_at;
};

// Uses the oldest device row that is not revoked, then adds the stored heartbeat time. Having no
// such row is reported as a database error, not as an unpaired device, so callers never get a
// status with an empty device from that case.
Result<PairingStatus> read_status(database::Connection& db)
{
    auto device = db.prepare("SELECT id, public_key, display_name, paired_at FROM devices WHERE revoked_at IS NULL "
                             "ORDER BY created_at LIMIT 1");
    if (!device)
        return fail(PairingError::database(device.error()));
    auto found = device->step();
    if (!found)
        return fail(PairingError::database(found.error()));
    if (!*found)
        return fail(PairingError::database(std::string(no_row_text)));
    PairingStatus status;
    status.device_id = device->text(0);
    status.public_key = device->text(1);
    status.display_name = device->optional_text(2);
    status.paired = !device->is_null(3);
    // Not read from anywhere: it is the plain opposite of paired, which in turn means that
    // paired_at holds a value.
    status.pending_pairing_token = !status.paired;
    status.cloud_mode = cloud::real_cloud_selected() ? "REAL" : "MOCK";

    auto setting = db.prepare("SELECT value_json FROM agent_settings WHERE key = ?");
    if (!setting)
        return fail(PairingError::database(setting.error()));
    if (auto bound = setting->bind_all(last_heartbeat_key); !bound)
        return fail(PairingError::database(bound.error()));
    auto stored = setting->step();
    if (!stored)
        return fail(PairingError::database(stored.error()));
    // The heartbeat time is optional. A missing row, an SQL NULL, or JSON that does not parse or
    // is no string leaves it unset, and the status is still returned.
    if (*stored && !setting->is_null(0)) {
        auto value = support::json::parse(setting->text(0));
        if (value && value->is_string())
            status.last_heartbeat_at = support::parse_time(value->as_string());
    }
    return status;
}

// Counts decoding steps, not bytes: decode moves the offset past one character each time. "Zoë"
// takes four bytes in UTF-8 but counts as three.
std::size_t count_characters(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count)
        support::utf8::decode(text, offset);
    return count;
}

// Matches the whole code, case included. An unknown code gives an empty view, which the caller
// takes as "no sentence". Returned views point at string literals, so they stay valid.
std::string_view known_code_sentence(std::string_view code)
{
    static constexpr std::pair<std::string_view, std::string_view> sentences[] = {
        {"device_owned", "This device is already paired to a different account. Unpair it there first."},
        {"rate_limited", "Too many attempts. Wait a minute and try again."},
        {"device_revoked", "This device was revoked from the dashboard. Restore it there before pairing again."},
        {"unknown_device", "This device is not paired with the cloud service. Pair it again from the dashboard."},
        {"stale_timestamp",
            "This computer's clock is more than 5 minutes off, so the request was rejected. Correct the system date and "
            "time, then try again."},
        {"invalid_signature", "The request could not be verified. Reinstall the desktop application if this persists."},
        {"invalid_pairing_token",
            "That pairing token is expired, already used, or mistyped. Tokens last 10 minutes; generate a fresh one in "
            "your dashboard and paste it again."},
    };
    for (auto [known, sentence] : sentences)
        if (known == code)
            return sentence;
    return {};
}

}

// Both optional fields are written as null when unset, so readers find the same set of keys in
// every status.
std::string to_json(const PairingStatus& status)
{
    std::string out;
    support::json::Writer writer(out);
    writer.begin_object()
        .member_string("deviceId", status.device_id)
        .member_string("publicKey", status.public_key)
        .key("paired")
        .boolean(status.paired)
        .key("displayName");
    if (status.display_name)
        writer.string(*status.display_name);
    else
        writer.null();
    writer.member_string("cloudMode", status.cloud_mode).key("lastHeartbeatAt");
    if (status.last_heartbeat_at)
        writer.string(support::format_json_time(*status.last_heartbeat_at));
    else
        writer.null();
    writer.key("pendingPairingToken").boolean(status.pending_pairing_token).end_object();
    return out;
}

boost::asio::awaitable<Result<PairingStatus>> load_status(database::Pool pool)
{
    auto loading = database::run(pool, [](database::Connection& db) { return read_status(db); });
    auto loading_result = co_await std::move(loading);
    co_return loading_result;
}

// A known code in the body wins over the HTTP status: a 503 carrying
// {"error":{"code":"rate_limited"}} gives the "Too many attempts" sentence. An unknown code,
// another body shape or a body that does not parse falls through to the status.
std::string map_pairing_service_error(unsigned status, std::string_view body)
{
    auto parsed = support::json::parse(body);
    if (parsed && parsed->is_object()) {
        const auto* error = parsed->find("error");
        const auto* code = error && error->is_object() ? error->find("code") : nullptr;
        if (code && code->is_string()) {
            auto sentence = known_code_sentence(code->as_string());
            if (!sentence.empty())
                return std::string(sentence);
        }
    }
    if (status >= 500 && status <= 599)
        return "The cloud service is temporarily unavailable. Try again shortly.";
    return "The cloud service rejected this request.";
}

// Runs in a fixed order: check the inputs, read the device, sign, send, store the credential, mark
// the row as paired, signal the change. Each step relies on the ones before it, and a failure ends
// the call there with the matching error.
boost::asio::awaitable<Result<PairingStatus>> complete_pairing(
    PairingContext context, std::string pairing_code, std::string display_name)
{
    // Nothing is read or sent before both inputs are known to be usable; the token is checked first.
    std::string token(support::utf8::trim(pairing_code));
    // The trimmed copy is used from here on, so the argument's own buffer is wiped at once, before
    // any of the returns below.
    support::secure_zero(pairing_code.data(), pairing_code.size());
    if (token.size() < min_token_bytes || token.size() > max_token_bytes) {
        // The wiping guard further down does not exist yet, so the two early returns clear the
        // token themselves.
        support::secure_zero(token.data(), token.size());
        co_return fail(PairingError::invalid_code());
    }
    std::string name(support::utf8::trim(display_name));
    // The name limit counts characters, while the token limits above count bytes.
    if (name.empty() || count_characters(name) > max_name_characters) {
        support::secure_zero(token.data(), token.size());
        co_return fail(PairingError::invalid_name());
    }
    // Whatever happens from here, the token does not outlive this call.
    struct Wipe {
        // A reference, because wiping a copy would leave the token itself in memory. The
        // destructor runs on every co_return below and when an exception unwinds the coroutine.
        std::string& text;
        ~Wipe() { support::secure_zero(text.data(), text.size()); }
    } wipe_token {token};

    auto loading = load_status(context.db);
    CO_TRY_ASSIGN(auto status, co_await std::move(loading));

    std::string base(support::utf8::trim(context.cloud_api_url));
    if (!(base.starts_with("http://") || base.starts_with("https://")) || cloud::names_placeholder(base)
        || !cloud::parse_endpoint(base))
        co_return fail(PairingError::cloud_not_configured());

    // One stamp serves the signed text, the request's timestamp field and paired_at. Taking the
    // time again for any of them would let the signed text and the sent fields disagree.
    auto stamp = now_timestamp();
    CO_TRY_ASSIGN(auto signature,
        sign_with_device_identity(context.data_dir, "pair." + token + "." + status.device_id + "." + stamp.text));

    support::json::Value body = support::json::Value::object();
    body.add("device_id", status.device_id)
        .add("display_name", name)
        .add("pairing_token", token)
        .add("public_key", status.public_key)
        .add("signature", signature)
        .add("timestamp", stamp.text);
    cloud::Request request;
    request.url = cloud::join_route(base, "/v1/devices/pair");
    request.json_body = support::json::to_canonical_string(body);

    auto sending = cloud::send(std::move(request), context.client);
    auto answer = co_await std::move(sending);
    if (!answer) {
        // Connection failures and timeouts name the address that was tried, with user info and
        // trailing slashes removed because the text goes into an error message.
        if (answer.error().is_connect_or_timeout())
            co_return fail(PairingError::cloud_unreachable(
                cloud::without_user_info(cloud::trim_trailing_slashes(support::utf8::trim(context.cloud_api_url)))));
        co_return fail(PairingError::cloud(answer.error().text()));
    }
    // The status is judged before the body error, so a rejection whose body could not be read is
    // still reported as a rejection. It passes an empty body, which leaves the choice of sentence
    // to the status.
    if (!answer->is_success())
        co_return fail(PairingError::cloud_rejected(
            map_pairing_service_error(answer->status, answer->body_error ? std::string_view() : answer->body)));
    if (answer->body_error)
        co_return fail(PairingError::cloud(*answer->body_error));

    // The answer carries the credential the cloud link authenticates with; without it the
    // pairing is of no use, so nothing is recorded.
    auto parsed = support::json::parse(answer->body);
    // The raw answer contains the credential in plain text, so it is wiped as soon as it is
    // parsed, even when parsing failed.
    support::secure_zero(answer->body.data(), answer->body.size());
    if (!parsed)
        co_return fail(PairingError::cloud("invalid pairing response: " + parsed.error().text()));
    const auto* credential = parsed->is_object() ? parsed->find(credential_member) : nullptr;
    if (!credential || !credential->is_string() || credential->as_string().empty())
        co_return fail(PairingError::cloud("pairing response carries no device credential"));
    // The cast gives write access to the string inside the parsed answer, so that it can be wiped
    // after storing.
    auto& credential_text = const_cast<std::string&>(credential->as_string());
    // The credential is stored before the row is marked as paired. If this write fails, the
    // database has not been touched.
    auto stored = secure_store::write(context.data_dir, cloud::credential_file,
        std::span(reinterpret_cast<const std::uint8_t*>(credential_text.data()), credential_text.size()));
    // Wiped before the result is checked, so that success and failure both pass through here.
    support::secure_zero(credential_text.data(), credential_text.size());
    if (!stored)
        co_return fail(PairingError::secure_storage(std::move(stored.error())));

    auto paired_at = support::format_sql_time(stamp.at);
    // The lambda captures locals by reference. They live in this coroutine's frame, which stays in
    // place while the work is awaited just below.
    auto recording = database::run(context.db, [&](database::Connection& db) -> Result<void> {
        auto transaction = support::sqlite::Transaction::begin(db);
        if (!transaction)
            return fail(PairingError::database(transaction.error()));
        // Clearing revoked_at matters as well as setting paired_at, because read_status skips
        // revoked rows.
        auto updated = support::sqlite::execute(db,
            "UPDATE devices SET display_name = ?, paired_at = ?, revoked_at = NULL WHERE id = ?", name, paired_at,
            status.device_id);
        if (!updated)
            return fail(PairingError::database(updated.error()));
        if (auto committed = transaction->commit(); !committed)
            return fail(PairingError::database(committed.error()));
        return {};
    });
    auto recorded = co_await std::move(recording);
    if (!recorded) {
        // The device row stays unpaired, so the credential must not stay behind either.
        (void)secure_store::remove(context.data_dir, cloud::credential_file);
        co_return fail(std::move(recorded).error());
    }

    // The status is read again instead of patched, so the caller gets what the database now holds.
    auto reloading = load_status(context.db);
    CO_TRY_ASSIGN(auto paired, co_await std::move(reloading));
    // Signalled last, when credential and row are both in place for whoever reacts. The pointer
    // may be null, and then there is nobody to tell.
    if (context.cloud)
        cloud::signal_pairing_change(context.cloud->pairing_changed);
    co_return paired;
}

// Gathers the context from the application state and hands over to the overload above. The
// coroutine reads state when it first runs, not when it is called, so state must still be alive
// then.
boost::asio::awaitable<Result<PairingStatus>> complete_pairing(
    const lib::AppState& state, std::string pairing_code, std::string display_name)
{
    PairingContext context {state.db, state.data_dir, state.cloud_api_url, state.cloud, {}};
    auto pairing = complete_pairing(std::move(context), std::move(pairing_code), std::move(display_name));
    auto pairing_result = co_await std::move(pairing);
    co_return pairing_result;
}

}
