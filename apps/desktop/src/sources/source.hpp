#pragma once

// What every message source offers: the sign-in state it is in, its health, the channels it can
// follow, and the MessageSource interface that the Telegram and Discord clients implement.

#include "sources/error.hpp"
#include "sources/event.hpp"
#include "support/channels.hpp"
#include "support/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::sources {

// The sign-in state of a source; one type for both sources.
struct SourceAuthorizationState {
    enum class Kind {
        Uninitialized,
        WaitingForParameters,
        WaitingForPhoneNumber,
        WaitingForQrConfirmation,
        WaitingForCode,
        WaitingForPassword,
        WaitingForToken,
        Connecting,
        Ready,
        LoggingOut,
        Closed,
        Failed,
    };

    SourceAuthorizationState() = default;
    SourceAuthorizationState(Kind k) : kind(k) {}

    static SourceAuthorizationState qr_confirmation(std::string link, std::optional<support::TimePoint> expires_at)
    {
        SourceAuthorizationState state(Kind::WaitingForQrConfirmation);
        state.link = std::move(link);
        state.expires_at = expires_at;
        return state;
    }
    static SourceAuthorizationState failed(std::string code, std::string message)
    {
        SourceAuthorizationState state(Kind::Failed);
        state.code = std::move(code);
        state.message = std::move(message);
        return state;
    }

    Kind kind { Kind::Uninitialized };
    // WaitingForQrConfirmation only.
    std::string link;
    std::optional<support::TimePoint> expires_at;
    // Failed only.
    std::string code;
    std::string message;

    // The text kept in source_accounts.authorization_status: "WAITING_FOR_CODE".
    std::string_view stored_text() const;
    // The name used inside error texts: "WaitingForCode", or with the data,
    // Failed { code: "X", message: "Y" }.
    std::string diagnostic_name() const;
    // The window's form: {"state":"READY"}; QR adds "link" and "expiresAt", FAILED "code" and "message".
    std::string to_json() const;

    bool operator==(const SourceAuthorizationState&) const = default;
};

using AuthorizationKind = SourceAuthorizationState::Kind;
using AuthorizationSender = support::channels::WatchSender<SourceAuthorizationState>;
using AuthorizationReceiver = support::channels::WatchReceiver<SourceAuthorizationState>;

// A snapshot of a source's health.
struct SourceRuntimeStatus {
    SourceType source_type { SourceType::Telegram };
    bool enabled { false };
    bool initialized { false };
    bool transport_ready { false };
    bool receive_loop_running { false };
    std::optional<std::string> diagnostic;
    // The account was signed out without the user asking (its session ended on another device, or
    // the service logged it out) and has not signed in since: its channels are not copied.
    bool session_ended { false };

    // Keys in the order sourceType, enabled, initialized, transportReady, receiveLoopRunning,
    // diagnostic (null when absent), sessionEnded.
    std::string to_json() const;

    bool operator==(const SourceRuntimeStatus&) const = default;
};

enum class SourceChannelType { Private, Group, Supergroup, Channel, GuildText, Unknown };

// "PRIVATE", "GROUP", "SUPERGROUP", "CHANNEL", "GUILD_TEXT", "UNKNOWN".
std::string_view to_text(SourceChannelType);
std::optional<SourceChannelType> parse_channel_type(std::string_view);

// One channel the account can follow.
struct SourceChannel {
    std::string external_id;
    std::string title;
    std::optional<std::string> username;
    // The container the channel lives in (a Discord server); never set for Telegram.
    std::optional<std::string> parent_title;
    SourceType source_type { SourceType::Telegram };
    SourceChannelType channel_type { SourceChannelType::Unknown };

    // Keys in the order sourceType, externalId, title, username, channelType, parentTitle;
    // absent texts as null.
    std::string to_json() const;

    bool operator==(const SourceChannel&) const = default;
};

// The window's sign-in input, handed to the source unchanged. The value is a phone number, code,
// password or token: it never goes into a log or an error text.
struct SourceAuthorizationInput {
    enum class Kind { PhoneNumber, QrCode, Code, Password, Token };
    Kind kind { Kind::PhoneNumber };
    // Empty for QrCode.
    std::string value;
};

// "PHONE_NUMBER", "QR_CODE", "CODE", "PASSWORD", "TOKEN".
std::string_view to_text(SourceAuthorizationInput::Kind);
std::optional<SourceAuthorizationInput::Kind> parse_authorization_input_kind(std::string_view);

// Checks every id of a requested channel selection by the rule of the source before anything
// changes, and answers the new set (duplicates collapse; each id kept exactly as written, a
// leading '+' included). Telegram ids are signed 64-bit decimals ('+' or '-' allowed), Discord ids
// unsigned 64-bit decimals ('+' allowed). The first id that fails gives the error.
using ChannelIdSet = std::set<std::string, std::less<>>;
std::expected<ChannelIdSet, SourceError> validate_channel_ids(SourceType, const std::vector<std::string>& ids);

// What the signal store holds of a source's messages, for a source that fetches what it missed
// while it was away.
class StoredMessages {
public:
    virtual ~StoredMessages() = default;
    // Where the channel's catch-up begins: where one that did not finish began, else after the
    // newest stored message (decimal ids compare as numbers); with the texts of the messages posted
    // within the catch-up horizon. An error is the database's text.
    virtual boost::asio::awaitable<std::expected<CatchUpOrigin, std::string>> catch_up_origin(
        std::string account_id, std::string channel_id) = 0;
    // The channel's catch-up, which began after this id, ends without fetching all the channel
    // missed while its live messages go on: the next one begins there too, restarts included. A
    // catch-up that began at a mark makes it anew.
    virtual boost::asio::awaitable<std::expected<void, std::string>> mark_unfinished_catch_up(
        std::string account_id, std::string channel_id, std::optional<std::string> after) = 0;
    // The channel's catch-up fetched all it missed and found none of it unstored: its mark, made at
    // marked_at, goes (one made anew since stays). One that hands messages over leaves the mark to
    // go with the last of them as it is stored.
    virtual boost::asio::awaitable<std::expected<void, std::string>> finish_catch_up(
        std::string account_id, std::string channel_id, std::string marked_at) = 0;
};

// A chat service the agent follows. Every operation may be called from several tasks at once;
// implementations guard their own state. The asynchronous ones run on the async runtime.
class MessageSource {
public:
    virtual ~MessageSource() = default;

    virtual SourceType source_type() const = 0;
    // Fixed for the object's life.
    virtual std::string account_id() const = 0;
    // The session folder as text (characters text cannot hold become U+FFFD).
    virtual std::string session_directory() const = 0;
    // Never fails: a field that cannot be read safely reads as false or absent.
    virtual SourceRuntimeStatus runtime_status() const = 0;
    // A new reader of the authorization channel; the value current now counts as already seen.
    virtual AuthorizationReceiver watch_authorization() const = 0;
    // Stores the diagnostic (absent clears it), then marks the source not initialized.
    virtual void set_diagnostic(std::optional<std::string> diagnostic) = 0;
    virtual boost::asio::awaitable<std::expected<void, SourceError>> start() = 0;
    virtual boost::asio::awaitable<SourceAuthorizationState> authorization_state() = 0;
    // Success means the input was accepted and passed on; the new state arrives later on the
    // authorization channel.
    virtual boost::asio::awaitable<std::expected<void, SourceError>> submit_authorization(SourceAuthorizationInput input) = 0;
    virtual boost::asio::awaitable<std::expected<void, SourceError>> logout() = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<SourceChannel>, SourceError>> list_channels() = 0;
    // Replaces the whole set of followed channels; see validate_channel_ids.
    virtual boost::asio::awaitable<std::expected<void, SourceError>> set_monitored_channels(std::vector<std::string> ids) = 0;
    // A new receiver that gets every event sent after this call.
    virtual EventReceiver subscribe() const = 0;
    // Stops receiving; the source is then not initialized and its state is Closed.
    virtual boost::asio::awaitable<std::expected<void, SourceError>> close() = 0;
    // A fixed warning for the window, if the source has one.
    virtual std::optional<std::string_view> advisory() const = 0;
    // The sign-in mode's name ("BOT", "USER"), if the source has modes.
    virtual std::optional<std::string_view> auth_mode() const = 0;
    // Where a source that catches up on missed messages learns what is already stored; the others
    // ignore it. Handed over once, before start.
    virtual void attach_stored_messages(std::shared_ptr<StoredMessages>) {}
    // The account was signed in when the agent last ran, as its account row says. A source whose
    // session can be ended from elsewhere then tells a sign-in asked for at start as a session that
    // ended while the agent was away; the others ignore it. Handed over once, before start.
    virtual void note_signed_in_last_run() {}
};

}
