#pragma once

// The device identity: one Ed25519 key per database whose 32-byte seed lives in protected
// storage, the signatures that prove it to the cloud service, and the error of pairing.

#include "cloud/https_client.hpp"
#include "cloud/status.hpp"
#include "database.hpp"
#include "secure_store.hpp"
#include "support/json.hpp"
#include "support/crypto.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessarine::lib {
struct AppState;
}

namespace tessarine::pairing {

inline constexpr std::string_view log_target = "tessarine_desktop_lib::pairing";
inline constexpr std::string_view device_identity_file = "device-identity.bin";
inline constexpr std::size_t seed_bytes = 32;

class PairingError {
public:
    // Kinds in the order of their declaration; callers tell them apart with kind().
    enum class Kind {
        Database,
        SecureStorage,
        InvalidCode,
        InvalidName,
        ConfigSignature,
        Cloud,
        CloudRejected,
        MissingIdentity,
        CloudNotConfigured,
        CloudUnreachable,
        InvalidConfigUpdate,
        // The identity file exists but cannot be read at start-up.
        UnreadableIdentity,
    };
    // Why a signed configuration update failed verification.
    enum class SignatureReason { KeyNotConfigured, KeyInvalid, SignatureInvalid };

    // A failure of the pool itself (no connection to be had).
    explicit PairingError(const database::Error& error) : PairingError(Kind::Database, error.text()) {}

    static PairingError database(std::string sql_error_text) { return {Kind::Database, std::move(sql_error_text)}; }
    static PairingError database(const support::sqlite::Error& error) { return database(error.text()); }
    static PairingError secure_storage(secure_store::SecureStorageError error);
    // Names the file and the database that records it, and what the user can do.
    static PairingError unreadable_identity(
        secure_store::SecureStorageError error, const std::filesystem::path& file, const std::string& database_path);
    static PairingError invalid_code() { return {Kind::InvalidCode, {}}; }
    static PairingError invalid_name() { return {Kind::InvalidName, {}}; }
    static PairingError config_signature(SignatureReason);
    static PairingError cloud(std::string http_error_text) { return {Kind::Cloud, std::move(http_error_text)}; }
    // The service's answer status rides along, so callers can tell a refused device (401, 403).
    static PairingError cloud_rejected(std::string text, unsigned status = 0)
    {
        PairingError error(Kind::CloudRejected, std::move(text));
        error.m_status = status;
        return error;
    }
    static PairingError missing_identity() { return {Kind::MissingIdentity, {}}; }
    static PairingError cloud_not_configured() { return {Kind::CloudNotConfigured, {}}; }
    static PairingError cloud_unreachable(std::string base_url) { return {Kind::CloudUnreachable, std::move(base_url)}; }
    static PairingError invalid_config_update(std::string text) { return {Kind::InvalidConfigUpdate, std::move(text)}; }

    Kind kind() const { return m_kind; }
    // The store's error of a SecureStorage failure.
    const std::optional<secure_store::SecureStorageError>& storage_error() const { return m_storage; }
    std::optional<SignatureReason> signature_reason() const { return m_reason; }
    // The answer's status of a CloudRejected failure; 0 otherwise.
    unsigned service_status() const { return m_status; }
    std::string text() const;

private:
    PairingError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind m_kind;
    std::string m_detail;
    std::optional<secure_store::SecureStorageError> m_storage;
    std::optional<SignatureReason> m_reason;
    unsigned m_status = 0;
};

template<typename T>
using Result = std::expected<T, PairingError>;

// "dev_" and the first 16 lower-case hex digits of SHA-256 over the 32 public-key bytes.
std::string device_id_for(std::span<const std::uint8_t, 32> public_key);

// The Ed25519 public key of a 32-byte seed; nothing when the seed is not 32 bytes.
std::optional<std::array<std::uint8_t, 32>> public_key_for(std::span<const std::uint8_t> seed);

// The signature of text with the key of a 32-byte seed, in padded standard Base64; nothing when
// the seed is not 32 bytes.
std::optional<std::string> sign_with_seed(std::span<const std::uint8_t> seed, std::string_view text);

// Makes the device identity on the first start (no `devices` row yet) and, on later starts,
// checks that its seed file is still there. Runs to completion during set-up, before anything
// signs; blocks on the database.
[[nodiscard]] Result<void> ensure_device_identity(const database::Pool& pool, const std::filesystem::path& data_dir);

// The Ed25519 signature of the UTF-8 bytes of text, in padded standard Base64 (88 characters).
// Reads the seed anew on every call and keeps nothing of it.
[[nodiscard]] Result<std::string> sign_with_device_identity(const std::filesystem::path& data_dir, std::string_view text);

struct Timestamp {
    // Whole milliseconds, so that the instant and its text agree.
    support::TimePoint at;
    // YYYY-MM-DDTHH:MM:SS.mmmZ, always 24 characters.
    std::string text;
};

// The time of a signed request.
Timestamp now_timestamp();
Timestamp timestamp_at(support::TimePoint);

// ---------------------------------------------------------------------------------------------
// Pairing

inline constexpr std::string_view no_row_text = "no rows returned by a query that expected to return at least one row";
// Bounds of what the user types.
inline constexpr std::size_t min_token_bytes = 8;
inline constexpr std::size_t max_token_bytes = 256;
inline constexpr std::size_t max_name_characters = 80;

// What the pairing window commands answer with.
struct PairingStatus {
    std::string device_id;
    std::string public_key;
    bool paired = false;
    std::optional<std::string> display_name;
    // "REAL" in the HTTPS mode of the cloud link, "MOCK" otherwise.
    std::string cloud_mode;
    std::optional<support::TimePoint> last_heartbeat_at;
    bool pending_pairing_token = true;
};

// The keys in the order above, times with "Z", absent values as null.
std::string to_json(const PairingStatus&);

// The status of the first device row that is not revoked.
[[nodiscard]] boost::asio::awaitable<Result<PairingStatus>> load_status(database::Pool pool);

// The sentence shown for an error answer of the cloud service.
std::string map_pairing_service_error(unsigned status, std::string_view body);

// What pairing needs of the agent's state.
struct PairingContext {
    database::Pool db;
    std::filesystem::path data_dir;
    std::string cloud_api_url;
    // The cloud link to wake after a pairing; none in tools and tests that run no link.
    std::shared_ptr<cloud::CloudHandle> cloud;
    cloud::ClientOptions client;
};

// The name of the string member of a successful pairing answer that carries the credential the
// cloud link authenticates with.
inline constexpr std::string_view credential_member = "device_credential";

// Pairs the device with the pairing token the user copied from the dashboard, stores the cloud
// credential, records the pairing and wakes the cloud link.
[[nodiscard]] boost::asio::awaitable<Result<PairingStatus>> complete_pairing(
    PairingContext context, std::string pairing_code, std::string display_name);
[[nodiscard]] boost::asio::awaitable<Result<PairingStatus>> complete_pairing(
    const lib::AppState& state, std::string pairing_code, std::string display_name);

// ---------------------------------------------------------------------------------------------
// Heartbeat and configuration updates

inline constexpr std::string_view last_heartbeat_key = "last_heartbeat_at";
inline constexpr std::string_view mappings_synced_key = "symbol_mappings_last_synced_at";
inline constexpr std::string_view mirrored_mapping_message = "mirrored dashboard symbol mapping";

// Proves the identity to the cloud service, keeps the device row's pairing and mirrors the
// symbol mappings of a signed configuration update.
[[nodiscard]] boost::asio::awaitable<Result<PairingStatus>> send_device_heartbeat(database::Pool pool,
    std::filesystem::path data_dir, std::string cloud_api_url, std::optional<std::string> verifying_key,
    cloud::ClientOptions client = {});

// Checks the signature of a configuration over its canonical JSON text against the verifying key
// (standard Base64 of 32 bytes).
[[nodiscard]] Result<void> verify_config_signature(
    const std::optional<std::string>& verifying_key, const support::json::Value& config, std::string_view signature);

}
