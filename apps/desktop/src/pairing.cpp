/*
 * Creates the device's Ed25519 identity, signs text with it and words the errors of pairing. The
 * identity lives in two places that have to agree: the seed in a protected file and the public key
 * in the devices table. ensure_device_identity sets up both and has to succeed before
 * sign_with_device_identity can find a seed to sign with. Failures travel as PairingError values,
 * which become sentences only when text() is called.
 */
#include "pairing.hpp"

#include "support/base64.hpp"
#include "support/sqlite.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tessarine::pairing {

// The detail stays empty because text() takes the wording from the stored error.
PairingError PairingError::secure_storage(secure_store::SecureStorageError error)
{
    PairingError result(Kind::SecureStorage, {});
    result.m_storage = std::move(error);
    return result;
}

// The full sentence is put together here, where both paths are at hand, and text() returns it
// unchanged. The store's error is kept beside it for callers that inspect storage_error().
PairingError PairingError::unreadable_identity(
    secure_store::SecureStorageError error, const std::filesystem::path& file, const std::string& database_path)
{
    // Only the account that made the file can open it; without it the identity is lost, and a
    // new one is made only for a database that holds none.
    PairingError result(Kind::UnreadableIdentity,
        "the device identity in " + file.string() + " could not be read (" + error.text()
            + "). Only the user account that created it can read it: start Tessarine as that user, or move "
            + file.string() + " and the database " + database_path
            + " aside to start with a new device identity, then pair this device again");
    result.m_storage = std::move(error);
    return result;
}

PairingError PairingError::config_signature(SignatureReason reason)
{
    PairingError result(Kind::ConfigSignature, {});
    result.m_reason = reason;
    return result;
}

std::string PairingError::text() const
{
    switch (m_kind) {
    case Kind::Database:
        return "database operation failed: " + m_detail;
    case Kind::SecureStorage:
        return "secure credential storage failed: " + (m_storage ? m_storage->text() : std::string());
    case Kind::InvalidCode:
        return "pairing token must contain 8 to 256 characters";
    case Kind::InvalidName:
        return "device name must contain 1 to 80 characters";
    case Kind::ConfigSignature: {
        // Stands for SignatureInvalid and also for an error that carries no reason; the two key
        // problems replace it below.
        std::string reason = "the signature is invalid";
        if (m_reason == SignatureReason::KeyNotConfigured)
            reason = "the verifying key is not configured";
        else if (m_reason == SignatureReason::KeyInvalid)
            reason = "the verifying key is invalid";
        return "signed configuration update failed verification: " + reason;
    }
    case Kind::Cloud:
        return "pairing service request failed: " + m_detail;
    case Kind::CloudRejected:
        return m_detail;
    case Kind::MissingIdentity:
        return "device identity is missing from secure storage";
    case Kind::CloudNotConfigured:
        return "cloud service address is not configured: set the CLOUD_API_URL environment variable before starting the agent"
               " (for a cloud service on this computer use http://127.0.0.1:5000)";
    case Kind::CloudUnreachable:
        return "cloud service is not reachable at " + m_detail
            + ": check that it is running and that CLOUD_API_URL is correct";
    case Kind::InvalidConfigUpdate:
        return "signed configuration update is invalid: " + m_detail;
    case Kind::UnreadableIdentity:
        return m_detail;
    }
    return {};
}

namespace {

// Lets unique_ptr release the key on every return path, early failures included.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// OpenSSL keeps its own copy of the seed and wipes it when the key is freed.
PrivateKey key_from_seed(std::span<const std::uint8_t> seed)
{
    // A seed of the wrong length yields a null key, which the callers test for, so OpenSSL is
    // never handed one.
    if (seed.size() != seed_bytes)
        return nullptr;
    return PrivateKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// Accepts a null key, so public_key_for can pass on the result of key_from_seed unchecked. The
// length goes in as the buffer's capacity and comes back as the bytes written, which must still be
// 32.
std::optional<std::array<std::uint8_t, 32>> public_key_of(EVP_PKEY* key)
{
    std::array<std::uint8_t, 32> public_key {};
    std::size_t length = public_key.size();
    if (!key || EVP_PKEY_get_raw_public_key(key, public_key.data(), &length) != 1 || length != public_key.size())
        return std::nullopt;
    return public_key;
}

PairingError database_error(const support::sqlite::Error& error) { return PairingError::database(error.text()); }

Result<std::int64_t> count_devices(const database::Pool& pool)
{
    return pool.run([](database::Connection& db) -> Result<std::int64_t> {
        auto statement = db.prepare("SELECT COUNT(*) FROM devices");
        if (!statement)
            return std::unexpected(database_error(statement.error()));
        auto row = statement->step();
        if (!row)
            return std::unexpected(database_error(row.error()));
        // COUNT(*) without grouping yields one row even for an empty table; this check keeps
        // column 0 from being read without a current row.
        if (!*row)
            return std::unexpected(PairingError::database("no rows returned by a query that expected to return at least one row"));
        return statement->int64(0);
    });
}

}

// The id depends on the key alone, so the same seed leads to the same id again. Eight digest bytes
// make 16 hex digits, 20 characters with the prefix.
std::string device_id_for(std::span<const std::uint8_t, 32> public_key)
{
    auto digest = support::sha256(std::span<const std::uint8_t>(public_key));
    return "dev_" + support::to_hex(std::span(digest).first(8));
}

std::optional<std::array<std::uint8_t, 32>> public_key_for(std::span<const std::uint8_t> seed)
{
    auto key = key_from_seed(seed);
    return public_key_of(key.get());
}

Result<void> ensure_device_identity(const database::Pool& pool, const std::filesystem::path& data_dir)
{
    TRY_ASSIGN(auto devices, count_devices(pool));
    // The database decides whether an identity exists, not the file. The count takes in every row,
    // whatever its state, and once there is one a missing seed is an error: a freshly made key
    // would not match the public key already recorded.
    if (devices > 0) {
        auto stored = secure_store::read(data_dir, device_identity_file);
        if (!stored)
            return std::unexpected(
                PairingError::unreadable_identity(std::move(stored.error()), data_dir / device_identity_file, pool.path()));
        // Only its presence matters here; signing checks its length. The seed is wiped on release.
        if (!*stored)
            return std::unexpected(PairingError::missing_identity());
        return {};
    }

    support::SecretBytes seed(seed_bytes);
    support::random_bytes(seed.span());
    // Derived before anything is stored, so a seed without a usable key never reaches the file.
    auto public_key = public_key_for(seed.view());
    if (!public_key)
        std::abort(); // OpenSSL without Ed25519 cannot run this agent at all
    // The file is written before the row. If this fails, no row exists and the next start tries
    // again; in the opposite order a failed write would leave a row without a seed, which every
    // later start refuses as a missing identity.
    auto stored = secure_store::write(data_dir, device_identity_file, seed.view());
    if (!stored)
        return std::unexpected(PairingError::secure_storage(std::move(stored.error())));

    auto id = device_id_for(*public_key);
    auto public_key_text = support::base64_encode(std::span<const std::uint8_t>(*public_key));
    auto created_at = support::format_sql_time(support::utc_now());
    // Should the insert fail, the next start finds no row and makes a new identity over this file.
    return pool.run([&](database::Connection& db) -> Result<void> {
        auto inserted = support::sqlite::execute(db,
            "INSERT INTO devices (id, public_key, created_at) VALUES (?, ?, ?)", id, public_key_text, created_at);
        if (!inserted)
            return std::unexpected(database_error(inserted.error()));
        return {};
    });
}

std::optional<std::string> sign_with_seed(std::span<const std::uint8_t> seed, std::string_view text)
{
    auto key = key_from_seed(seed);
    if (!key)
        return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    std::array<std::uint8_t, 64> signature {};
    std::size_t length = signature.size();
    // Plain Ed25519: no digest is named, the message goes in whole.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), signature.data(), &length,
               reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1
        || length != signature.size())
        return std::nullopt;
    return support::base64_encode(std::span<const std::uint8_t>(signature));
}

// A store that cannot be read is reported as SecureStorage. An absent seed, one of the wrong
// length and a failed signature all come back as MissingIdentity.
Result<std::string> sign_with_device_identity(const std::filesystem::path& data_dir, std::string_view text)
{
    auto stored = secure_store::read(data_dir, device_identity_file);
    if (!stored)
        return std::unexpected(PairingError::secure_storage(std::move(stored.error())));
    if (!*stored || (*stored)->size() != seed_bytes)
        return std::unexpected(PairingError::missing_identity());
    auto signature = sign_with_seed((*stored)->view(), text);
    // Drops the seed as soon as the signature exists, instead of holding it until the function
    // returns.
    stored->reset();
    if (!signature)
        return std::unexpected(PairingError::missing_identity());
    return std::move(*signature);
}

Timestamp timestamp_at(support::TimePoint at)
{
    using namespace std::chrono;
    // Rounding down keeps the text from running ahead of the clock: 23:59:59.9996 becomes
    // 23:59:59.999 and not the next day. It also holds before 1970, where one millisecond before
    // the epoch falls on 1969-12-31 with a time of day of 23:59:59.999, never a negative one.
    auto instant = floor<milliseconds>(at);
    auto day = floor<days>(instant);
    year_month_day date {day};
    hh_mm_ss time {instant - day};
    // A four-digit year needs 24 characters and the terminating zero, 25 in all; snprintf is
    // bounded by the buffer's size.
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()), unsigned(date.month()),
        unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count()),
        int(time.subseconds().count()));
    return {support::TimePoint(instant), text};
}

Timestamp now_timestamp() { return timestamp_at(support::utc_now()); }

}
