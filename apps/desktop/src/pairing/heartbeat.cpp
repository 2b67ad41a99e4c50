// The signed device heartbeat and the configuration updates it brings back.

#include "pairing.hpp"

// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cloud/endpoint.hpp"
#include "database/async.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace tessarine::pairing {

namespace {

// A symbol longer than this is no symbol of any broker.
constexpr std::size_t max_symbol_bytes = 32;
constexpr double default_volume_min = 0.01;
constexpr double default_volume_max = 100.0;
constexpr double default_volume_step = 0.01;

// Lets unique_ptr free the OpenSSL numbers on each of the several early returns in is_curve_point.
struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Ed25519 encodes numbers with the lowest byte first, so the bytes 1, 0, 0 and so on give 1. The
// result is null if OpenSSL cannot allocate, which the caller checks.
Bn bn_from_little_endian(std::span<const std::uint8_t> bytes)
{
    return Bn(BN_lebin2bn(bytes.data(), int(bytes.size()), nullptr));
}

// Whether 32 bytes encode a point of the Ed25519 curve: the y coordinate (sign bit cleared) must
// give an x with x^2 = (y^2 - 1) / (d y^2 + 1), that is, that ratio must be a square modulo p.
// OpenSSL accepts any 32 bytes as a public key and only fails later, when verifying.
bool is_curve_point(std::span<const std::uint8_t, 32> encoded)
{
    std::array<std::uint8_t, 32> y_bytes {};
    std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
    // With the lowest byte first, byte 31 holds the top bits. Its highest bit is the sign of x and
    // not part of y, so 0xff becomes 0x7f.
    y_bytes[31] &= 0x7f;
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn p(BN_new()), d(BN_new()), y(bn_from_little_endian(y_bytes)), y2(BN_new()), u(BN_new()), v(BN_new()),
        inverse(BN_new()), ratio(BN_new()), exponent(BN_new()), legendre(BN_new()), n121665(BN_new()), n121666(BN_new());
    // A failed allocation counts as "not a point", so the key is refused rather than accepted
    // unchecked.
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !inverse || !ratio || !exponent || !legendre || !n121665 || !n121666)
        return false;
    // p = 2^255 - 19; d = -121665 / 121666 mod p
    BN_set_bit(p.get(), 255);
    // BN_new starts at zero, so the single bit set above made exactly 2^255.
    BN_sub_word(p.get(), 19);
    BN_set_word(n121665.get(), 121665);
    BN_set_word(n121666.get(), 121666);
    if (!BN_mod_inverse(inverse.get(), n121666.get(), p.get(), ctx.get()))
        return false;
    BN_mod_mul(d.get(), n121665.get(), inverse.get(), p.get(), ctx.get());
    // d is negative, so it is taken as p minus the quotient, which keeps it between 0 and p - 1.
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());

    // y can be as large as 2^255 - 1, slightly above p. Squaring modulo p reduces it, so such an
    // encoding is judged by y mod p.
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
    // The next step divides by v through its modular inverse, and zero has none.
    if (BN_is_zero(v.get()))
        return false;
    if (!BN_mod_inverse(inverse.get(), v.get(), p.get(), ctx.get()))
        return false;
    // A ratio of zero means x = 0, as for y = 1, where u is 0. That is a point of the curve, but
    // the power computed below would give 0 instead of 1, so it has to be answered separately.
    BN_mod_mul(ratio.get(), u.get(), inverse.get(), p.get(), ctx.get());
    if (BN_is_zero(ratio.get()))
        return true;
    // Euler's criterion: ratio^((p-1)/2) is 1 exactly for squares.
    BN_copy(exponent.get(), p.get());
    BN_sub_word(exponent.get(), 1);
    // p - 1 is even, so the shift halves it exactly. With the small prime 13 the exponent is 6:
    // 4^6 mod 13 is 1, and 4 is a square, while 2^6 mod 13 is 12, and 2 is not.
    BN_rshift1(exponent.get(), exponent.get());
    BN_mod_exp(legendre.get(), ratio.get(), exponent.get(), p.get(), ctx.get());
    return BN_is_one(legendre.get());
}

// The digest argument is null because Ed25519 does its own hashing. OpenSSL may return 0 or a
// negative number on failure, so only a result of exactly 1 counts as verified.
bool ed25519_verifies(std::span<const std::uint8_t> public_key, std::string_view message, std::span<const std::uint8_t> signature)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1
        && EVP_DigestVerify(context.get(), signature.data(), signature.size(),
               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// When a key is repeated, the last one wins: {"a":1,"a":2} gives 2. A value that is no object
// gives null, the same as a missing key. The pointer leads into the given object and is valid only
// as long as that object is.
const support::json::Value* last_member(const support::json::Value& object, std::string_view key)
{
    const support::json::Value* found = nullptr;
    if (object.is_object())
        for (const auto& member : object.as_object())
            if (member.key == key)
                found = &member.value;
    return found;
}

// A missing member and one that is no string both become empty text. For the two symbols,
// apply_config_update later refuses the empty text.
std::string member_text(const support::json::Value& mapping, std::string_view key)
{
    const auto* value = last_member(mapping, key);
    return value && value->is_string() ? value->as_string() : std::string();
}

// One checked-for-shape entry of the update. account_ref goes no further than the debug log; the
// table row is found by the provider symbol alone.
struct Mapping {
    std::string provider;
    std::string broker;
    std::string account_ref;
};

// Stores the time as a quoted JSON string, the form read_status parses back. It works on the
// caller's connection, so inside a transaction it is committed or dropped together with the rest.
Result<void> upsert_setting(database::Connection& db, std::string_view key, support::TimePoint at)
{
    std::string value;
    support::json::append_string(value, support::format_json_time(at));
    auto updated = support::sqlite::execute(db,
        "INSERT INTO agent_settings (key, value_json, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at",
        key, value, support::format_sql_time(at));
    if (!updated)
        return fail(PairingError::database(updated.error()));
    return {};
}

// Verifies the signature first, then collects the mappings in memory, then writes them in one
// transaction. The arguments are references, so the caller has to keep them alive until the
// awaited call ends.
boost::asio::awaitable<Result<void>> apply_config_update(
    const database::Pool& pool, const support::json::Value& update, const std::optional<std::string>& verifying_key)
{
    // A config of another type is still verified; it then carries no mappings.
    const auto* config = last_member(update, "config");
    if (!config)
        co_return fail(PairingError::invalid_config_update("config_update is missing its config object"));
    const auto* signature = last_member(update, "signature");
    if (!signature || !signature->is_string())
        co_return fail(PairingError::invalid_config_update("config_update is missing its signature"));
    // The signature covers the config object alone, so everything used below is read from that
    // object and not from the rest of the update.
    CO_TRY(verify_config_signature(verifying_key, *config, signature->as_string()));
    const auto* listed = last_member(*config, "symbol_mappings");
    // A missing list is an error, but an empty one is accepted: it writes no mapping and still
    // records the sync time.
    if (!listed || !listed->is_array())
        co_return fail(PairingError::invalid_config_update("config_update carries no symbol mappings"));

    std::vector<Mapping> mappings;
    for (const auto& element : listed->as_array()) {
        Mapping mapping;
        auto provider = member_text(element, "provider_symbol");
        // Only ASCII letters are raised, without regard to the locale, so " eurusd " becomes
        // "EURUSD". The provider symbol decides which row is updated, so differing case must not
        // create a second row.
        for (char c : support::utf8::trim(provider))
            mapping.provider += c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        // The broker symbol keeps its case. The trimmed view points into a temporary string, so it
        // is copied within this same statement.
        mapping.broker = std::string(support::utf8::trim(member_text(element, "broker_symbol")));
        const auto* account = last_member(element, "account_ref");
        mapping.account_ref = account && account->is_string() ? account->as_string() : "default";
        mappings.push_back(std::move(mapping));
    }

    // Taken once, so that all rows and the sync time carry the same moment.
    auto at = support::utc_now();
    auto updated_at = support::format_sql_time(at);
    auto mirroring = database::run(pool, [&](database::Connection& db) -> Result<void> {
        auto transaction = support::sqlite::Transaction::begin(db);
        if (!transaction)
            return fail(PairingError::database(transaction.error()));
        // If two entries name the same provider symbol, the later one overwrites the broker symbol
        // of the earlier.
        for (const auto& mapping : mappings) {
            // Abandoning the transaction keeps every mapping of this update out of the table.
            if (mapping.provider.empty() || mapping.provider.size() > max_symbol_bytes || mapping.broker.empty()
                || mapping.broker.size() > max_symbol_bytes)
                return fail(PairingError::invalid_config_update("config_update carries an invalid symbol mapping"));
            // An existing row keeps its volume bounds; only a new one takes the defaults.
            auto stored = support::sqlite::execute(db,
                "INSERT INTO local_symbol_mappings (provider_symbol, broker_symbol, volume_min, volume_max, volume_step, "
                "updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(provider_symbol) DO UPDATE SET "
                "broker_symbol = excluded.broker_symbol, updated_at = excluded.updated_at",
                mapping.provider, mapping.broker, default_volume_min, default_volume_max, default_volume_step, updated_at);
            if (!stored)
                return fail(PairingError::database(stored.error()));
        }
        // Part of the same transaction, so the sync time cannot advance without the mappings it
        // stands for.
        TRY(upsert_setting(db, mappings_synced_key, at));
        if (auto committed = transaction->commit(); !committed)
            return fail(PairingError::database(committed.error()));
        return {};
    });
    CO_TRY(co_await std::move(mirroring));
    // Logged after the commit, so the log lists no mapping that was rolled back.
    for (const auto& mapping : mappings)
        log::debug(log_target, mirrored_mapping_message,
            {{"provider", mapping.provider}, {"broker", mapping.broker}, {"account_ref", mapping.account_ref}});
    co_return Result<void> {};
}

}

// Checks from the outside in: a key is configured, the key is usable, the signature has the right
// shape, and the signature matches. A badly shaped signature and one that does not match give the
// same reason.
Result<void> verify_config_signature(
    const std::optional<std::string>& verifying_key, const support::json::Value& config, std::string_view signature)
{
    using Reason = PairingError::SignatureReason;
    if (!verifying_key)
        return fail(PairingError::config_signature(Reason::KeyNotConfigured));
    auto key = support::base64_decode(*verifying_key);
    // The length test has to come first, because the fixed-size span reads 32 bytes whatever the
    // buffer holds.
    if (!key || key->size() != 32 || !is_curve_point(std::span<const std::uint8_t, 32>(key->data(), 32)))
        return fail(PairingError::config_signature(Reason::KeyInvalid));
    auto signature_bytes = support::base64_decode(signature);
    if (!signature_bytes || signature_bytes->size() != 64)
        return fail(PairingError::config_signature(Reason::SignatureInvalid));
    // What is verified is the canonical text of the config, not the bytes as received, so the
    // signer must produce exactly the same canonical form.
    if (!ed25519_verifies(*key, support::json::to_canonical_string(config), *signature_bytes))
        return fail(PairingError::config_signature(Reason::SignatureInvalid));
    return {};
}

// Signs and sends the heartbeat, records it, then applies any config update. Because recording
// comes first, a refused update makes the call fail while the heartbeat time stays stored.
boost::asio::awaitable<Result<PairingStatus>> send_device_heartbeat(database::Pool pool, std::filesystem::path data_dir,
    std::string cloud_api_url, std::optional<std::string> verifying_key, cloud::ClientOptions client)
{
    // Selects the device by the same rule as read_status, so that the heartbeat and the status
    // returned at the end concern the same row.
    auto selecting = database::run(pool, [](database::Connection& db) -> Result<std::string> {
        auto device = db.prepare("SELECT id FROM devices WHERE revoked_at IS NULL ORDER BY created_at LIMIT 1");
        if (!device)
            return fail(PairingError::database(device.error()));
        auto found = device->step();
        if (!found)
            return fail(PairingError::database(found.error()));
        if (!*found)
            return fail(PairingError::database(std::string(no_row_text)));
        return device->text(0);
    });
    CO_TRY_ASSIGN(auto device_id, co_await std::move(selecting));

    auto stamp = now_timestamp();
    // The signed text is "heartbeat.", the device id, a dot and the timestamp. The body has to
    // carry that same id and timestamp for the signature to match.
    CO_TRY_ASSIGN(auto signature, sign_with_device_identity(data_dir, "heartbeat." + device_id + "." + stamp.text));

    support::json::Value body = support::json::Value::object();
    body.add("device_id", device_id).add("signature", signature).add("timestamp", stamp.text);
    cloud::Request request;
    request.url = cloud::join_route(cloud_api_url, "/v1/devices/heartbeat");
    request.json_body = support::json::to_canonical_string(body);
    auto sending = cloud::send(std::move(request), client);
    auto answer = co_await std::move(sending);
    if (!answer)
        co_return fail(PairingError::cloud(answer.error().text()));
    if (!answer->is_success())
        co_return fail(PairingError::cloud_rejected(
            map_pairing_service_error(answer->status, answer->body_error ? std::string_view() : answer->body), answer->status));
    if (answer->body_error)
        co_return fail(PairingError::cloud(*answer->body_error));
    auto parsed = support::json::parse(answer->body);
    if (!parsed)
        co_return fail(PairingError::cloud("invalid heartbeat response: " + parsed.error().text()));
    // Checked here because last_member treats a value that is no object as one without members, so
    // an answer such as [] would otherwise pass as a heartbeat without an update.
    if (!parsed->is_object())
        co_return fail(PairingError::cloud("invalid heartbeat response: expected a JSON object"));
    // Points into the parsed answer, which therefore has to stay in place until the update is
    // applied.
    const auto* update = last_member(*parsed, "config_update");

    // The pairing is confirmed, never made: a device the user unpaired stays unpaired.
    auto confirming = database::run(pool, [&](database::Connection& db) -> Result<void> {
        // Records the moment the request was stamped, not the moment the answer arrived.
        TRY(upsert_setting(db, last_heartbeat_key, stamp.at));
        auto updated = support::sqlite::execute(db, "UPDATE devices SET revoked_at = NULL WHERE id = ?", device_id);
        if (!updated)
            return fail(PairingError::database(updated.error()));
        return {};
    });
    CO_TRY(co_await std::move(confirming));

    // A missing config_update and an explicit null both mean there is nothing to apply.
    if (update && !update->is_null()) {
        auto applying = apply_config_update(pool, *update, verifying_key);
        CO_TRY(co_await std::move(applying));
    }
    auto loading = load_status(pool);
    auto loading_result = co_await std::move(loading);
    co_return loading_result;
}

}
