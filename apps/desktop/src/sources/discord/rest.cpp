// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "sources/discord/rest.hpp"

#include "cloud/https_client.hpp"
#include "support/crypto.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tessarine::sources::discord {

namespace json = support::json;

namespace {

// A record reader that refuses a listed key given twice and reports keys by name.
class RecordReader {
public:
    // Keeps a reference and a view, not copies, so the value and the record name must outlive the
    // reader. The read_ functions below meet this with their own argument and a string literal.
    RecordReader(const json::Value& value, std::string_view record) : m_value(value), m_record(record) {}

    // Must come before the lookups: it makes sure that they work on an object and that a listed
    // key has at most one value to find. A key that is not listed may be repeated without an
    // error.
    std::expected<void, std::string> check(std::initializer_list<std::string_view> listed) const
    {
        if (!m_value.is_object())
            return std::unexpected(fmt::format("expected a {} object", m_record));
        for (auto key : listed) {
            // Counts over the raw members because a lookup by key yields a single value and would
            // hide a second one.
            auto count = std::ranges::count_if(m_value.as_object(), [&](const json::Member& m) { return m.key == key; });
            if (count > 1)
                return std::unexpected(fmt::format("duplicate key \"{}\" in a {} object", key, m_record));
        }
        return {};
    }

    // Null is refused like any other value that is not a string; a field that may be null goes
    // through optional_text() instead.
    std::expected<std::string, std::string> text(std::string_view key) const
    {
        auto* found = m_value.find(key);
        if (!found)
            return std::unexpected(fmt::format("missing key \"{}\" in a {} object", key, m_record));
        if (!found->is_string())
            return std::unexpected(fmt::format("\"{}\" of a {} object is not a string", key, m_record));
        return found->as_string();
    }

    // A missing key and null both give an empty optional, but an empty string stays a present
    // value. That is why the display_name() methods test for emptiness as well.
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const
    {
        auto* found = m_value.find(key);
        if (!found || found->is_null())
            return std::optional<std::string>();
        if (!found->is_string())
            return std::unexpected(fmt::format("\"{}\" of a {} object is not a string or null", key, m_record));
        return std::optional<std::string>(found->as_string());
    }

    const json::Value* find(std::string_view key) const { return m_value.find(key); }

private:
    const json::Value& m_value;
    std::string_view m_record;
};

// All or nothing: the first item the reader refuses ends the list with that item's error, and the
// records read so far are discarded. An empty array gives an empty vector. T cannot be deduced
// from the arguments, so callers name it.
template<typename T, typename Reader>
std::expected<std::vector<T>, std::string> read_list(const json::Value& value, Reader reader)
{
    if (!value.is_array())
        return std::unexpected(std::string("expected an array"));
    std::vector<T> out;
    out.reserve(value.as_array().size());
    for (const auto& item : value.as_array()) {
        auto record = reader(item);
        if (!record)
            return std::unexpected(std::move(record).error());
        out.push_back(std::move(*record));
    }
    return out;
}

// Endpoint paths are written without a leading slash, and only error texts add it: "users/@me" is
// shown as "/users/@me".
std::string with_leading_slash(std::string_view path) { return "/" + std::string(path); }

// Shared by get() and decode(), so a body that is not JSON and a JSON value of the wrong shape
// reach the caller as the same kind of error.
SourceError unreadable(std::string_view path, std::string_view description)
{
    return SourceError::invalid_response(fmt::format("Discord response to {} could not be read: {}", with_leading_slash(path), description));
}

// The standard reason phrase of a status ("Unauthorized"), or none.
std::optional<std::string> standard_reason_phrase(unsigned status)
{
    auto text = cloud::status_text(status);
    // Drops everything up to the first space, so "404 Not Found" becomes "Not Found". Without a
    // space, npos + 1 wraps to 0 and the whole text is kept.
    auto phrase = text.substr(text.find(' ') + 1);
    // A phrase that starts with '<' is not taken as a reason, which lets get() fall back to its
    // fixed message.
    if (phrase.empty() || phrase.front() == '<')
        return std::nullopt;
    return phrase;
}

// Overwrites a text holding a secret when it goes out of scope.
struct SecretGuard {
    // Not owned: the string must outlive the guard and stay at the same address. The whole
    // capacity is wiped, not just the current length.
    std::string* value;
    ~SecretGuard() { support::secure_zero(value->data(), value->capacity()); }
};

// One request on a strand of its own: the client's resolution time-out and the request must not
// run at the same time.
boost::asio::awaitable<Result<cloud::Response, cloud::ClientError>> send_on_strand(cloud::Request request, cloud::ClientOptions options)
{
    // The strand wraps the caller's own executor, so the request runs on the same context as the
    // caller, which resumes on its executor once the answer is there.
    auto executor = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::co_spawn(boost::asio::make_strand(executor), cloud::send(std::move(request), std::move(options)),
        boost::asio::use_awaitable);
}

}

std::string DiscordUser::display_name() const
{
    if (global_name && !global_name->empty())
        return *global_name;
    // "ann" with discriminator "0420" is shown as "ann#0420", with "0" just as "ann": Discord
    // gives "0" to accounts that have no such number.
    if (discriminator && !discriminator->empty() && *discriminator != "0")
        return username + "#" + *discriminator;
    return username;
}

std::string DiscordChannel::display_name() const
{
    if (name && !name->empty())
        return *name;
    // Without a name or recipients only the id is left to tell channels apart: id "42" gives
    // "Channel 42".
    if (recipients.empty())
        return "Channel " + id;
    std::string joined;
    for (const auto& user : recipients) {
        if (!joined.empty())
            joined += ", ";
        joined += user.display_name();
    }
    return joined;
}

std::expected<DiscordUser, std::string> read_user(const json::Value& value)
{
    RecordReader reader(value, "user");
    // These are the keys read below. A field added to the record belongs in this list too, or a
    // repeated key for it would go unnoticed.
    if (auto checked = reader.check({ "id", "username", "global_name", "discriminator" }); !checked)
        return std::unexpected(checked.error());
    DiscordUser user;
    TRY_ASSIGN(user.id, reader.text("id"));
    TRY_ASSIGN(user.username, reader.text("username"));
    TRY_ASSIGN(user.global_name, reader.optional_text("global_name"));
    TRY_ASSIGN(user.discriminator, reader.optional_text("discriminator"));
    return user;
}

std::expected<DiscordChannel, std::string> read_channel(const json::Value& value)
{
    RecordReader reader(value, "channel");
    if (auto checked = reader.check({ "id", "name", "type", "guild_id", "recipients" }); !checked)
        return std::unexpected(checked.error());
    DiscordChannel channel;
    TRY_ASSIGN(channel.id, reader.text("id"));
    TRY_ASSIGN(channel.name, reader.optional_text("name"));
    auto* type = reader.find("type");
    // The field's default of 0 must not stand in for a missing type: 0 is a text channel, which
    // both record functions below keep.
    if (!type)
        return std::unexpected(std::string("missing key \"type\" in a channel object"));
    // Only an integer written without fraction or exponent, within a byte.
    if (type->kind() != json::Kind::U64 || type->as_u64() > 255)
        return std::unexpected(std::string("\"type\" of a channel object is not an integer from 0 to 255"));
    channel.type = static_cast<std::uint8_t>(type->as_u64());
    TRY_ASSIGN(channel.guild_id, reader.optional_text("guild_id"));
    // An absent key leaves the list empty. One unreadable user refuses the channel, and through
    // read_list() the whole channel list with it.
    if (auto* recipients = reader.find("recipients")) {
        if (!recipients->is_array())
            return std::unexpected(std::string("\"recipients\" of a channel object is not an array"));
        TRY_ASSIGN(channel.recipients, read_list<DiscordUser>(*recipients, read_user));
    }
    return channel;
}

std::expected<DiscordGuild, std::string> read_guild(const json::Value& value)
{
    RecordReader reader(value, "guild");
    if (auto checked = reader.check({ "id", "name" }); !checked)
        return std::unexpected(checked.error());
    DiscordGuild guild;
    TRY_ASSIGN(guild.id, reader.text("id"));
    TRY_ASSIGN(guild.name, reader.text("name"));
    return guild;
}

// Appends and never clears, so one output can gather the channels of several guilds.
void guild_channel_records(std::vector<DiscordChannel> channels, const std::string& guild_name, std::vector<SourceChannel>& output)
{
    for (auto& channel : channels) {
        if (channel.type != 0 && channel.type != 5)
            continue;
        // The title is built before the id is moved out below, because display_name() may fall
        // back to that id.
        auto title = channel.display_name();
        output.push_back(SourceChannel { std::move(channel.id), std::move(title), std::nullopt, guild_name, SourceType::Discord,
            SourceChannelType::GuildText });
    }
}

void private_channel_records(std::vector<DiscordChannel> channels, std::vector<SourceChannel>& output)
{
    for (auto& channel : channels) {
        if (channel.type != 0 && channel.type != 1 && channel.type != 3 && channel.type != 5)
            continue;
        // Taken before the id is moved, as above. An unnamed channel with recipients "Ann" and
        // "Bob" is titled "Ann, Bob".
        auto title = channel.display_name();
        auto type = channel.type == 3 ? SourceChannelType::Group : SourceChannelType::Private;
        output.push_back(
            SourceChannel { std::move(channel.id), std::move(title), std::nullopt, std::string("Direct messages"), SourceType::Discord, type });
    }
}

// Takes the base URL as it stands; create() is what strips the slashes at its end. Public because
// make_shared() has to reach it.
DiscordRestClient::DiscordRestClient(std::string base_url, bool user_mode, std::chrono::seconds timeout, double max_retry_after_seconds)
    : m_base_url(std::move(base_url)), m_user_mode(user_mode), m_timeout(timeout), m_max_retry_after_seconds(max_retry_after_seconds)
{
}

std::expected<std::shared_ptr<DiscordRestClient>, SourceError> DiscordRestClient::create(const DiscordConfiguration& configuration)
{
    std::string base = configuration.api_base_url;
    // get() puts one slash between base and path, so all slashes at the end go: "api//" becomes
    // "api".
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return std::make_shared<DiscordRestClient>(std::move(base), configuration.user_mode,
        std::chrono::seconds(configuration.request_timeout_seconds), configuration.max_retry_after_seconds);
}

// Token and path are only referred to across the suspensions, so the caller must keep both alive
// until the result is there. The public methods do so by holding them in their own coroutine
// frames while they wait.
boost::asio::awaitable<std::expected<json::Value, SourceError>> DiscordRestClient::get(const std::string& token, std::string_view path) const
{
    std::string_view relative = path;
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);

    cloud::Request request;
    request.method = "GET";
    request.url = m_base_url + "/" + std::string(relative);
    request.headers.push_back({ "User-Agent", std::string(m_user_mode ? user_mode_user_agent : bot_mode_user_agent) });
    // A user token is sent bare, while a bot token needs the "Bot " prefix.
    request.headers.push_back({ "Authorization", m_user_mode ? token : "Bot " + token });
    // The header holds the token; it goes once the request is done.
    SecretGuard zero_authorization { &request.headers.back().value };
    cloud::ClientOptions options;
    // Both limits apply to one attempt, and the second starts afresh. With a time-out of 10 s and
    // a wait of 5 s, a call can take about 25 s.
    options.connect_timeout = m_timeout;
    options.total_timeout = m_timeout;
    options.max_body_bytes = max_answer_bytes;
    options.address_owner = discord_address;

    // Only a 429 on the first attempt goes round again; every other outcome returns from within
    // the loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Request and options are copied, not moved, because a second attempt needs them again.
        auto answer = co_await send_on_strand(request, options);
        if (!answer) {
            const auto& error = answer.error();
            if (error.kind() == cloud::ClientError::Kind::TimedOut)
                co_return std::unexpected(SourceError::timeout());
            co_return std::unexpected(
                SourceError::internal(fmt::format("Discord request to {} failed: {}", with_leading_slash(path), error.text())));
        }
        // The body of a success must be read whole; any other body is only looked into for a
        // message, and an unreadable one counts as having none.
        if (answer->body_error && answer->is_success())
            co_return std::unexpected(unreadable(path, *answer->body_error));
        auto status = answer->status;
        if (status >= 200 && status <= 299) {
            auto parsed = json::parse(answer->body);
            if (!parsed)
                co_return std::unexpected(unreadable(path, parsed.error().text()));
            co_return std::move(*parsed);
        }
        // A failed parse is no error here: the answer is reported by its status either way, and
        // the body could only add a wait or a message.
        auto body = json::parse(answer->body);
        std::optional<std::chrono::milliseconds> retry_after;
        if (status == 429) {
            double wait = default_retry_after_seconds;
            if (body && body->is_object()) {
                if (auto* retry = body->find("retry_after"); retry && retry->is_number())
                    wait = retry->to_double();
            }
            // Must come before the clamp: NaN compares false with both bounds and would pass
            // through it into the conversion to milliseconds.
            if (!std::isfinite(wait))
                wait = default_retry_after_seconds;
            // std::clamp requires the configured maximum not to be below 0. With a maximum of 30,
            // a wait of 64.5 becomes 30 s, -2 becomes 0, and 0.3333 ends as 334 ms after rounding.
            wait = std::clamp(wait, 0.0, m_max_retry_after_seconds);
            // Rounded up, so that the request asked again never comes before the wait is over.
            retry_after = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(wait));
        }
        if (retry_after && attempt == 0) {
            // With use_awaitable a cancelled wait throws, so a caller that gives up during the
            // pause leaves here and no second request is sent.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            timer.expires_after(*retry_after);
            auto waiting = timer.async_wait(boost::asio::use_awaitable);
            co_await std::move(waiting);
            continue;
        }
        std::string message;
        // Points into body, which must stay alive until the text is copied. Discord's own message
        // comes first, then the standard phrase: a 502 with an HTML body gives "Bad Gateway".
        const json::Value* discord_message = body && body->is_object() ? body->find("message") : nullptr;
        if (discord_message && discord_message->is_string())
            message = discord_message->as_string();
        else if (auto phrase = standard_reason_phrase(status))
            message = std::move(*phrase);
        else
            message = "request failed";
        // The caller that asks again later keeps the wait Discord named.
        co_return std::unexpected(SourceError::http(static_cast<std::uint16_t>(status), std::move(message), retry_after));
    }
    // Both attempts end in a return above.
    co_return std::unexpected(SourceError::internal(fmt::format("Discord request to {} failed", with_leading_slash(path))));
}

namespace {

// An error from get() passes through unchanged, so its kind, status and wait survive. Only a value
// that the reader refuses becomes a new error, which names the path.
template<typename T, typename Reader>
std::expected<T, SourceError> decode(std::expected<json::Value, SourceError> value, std::string_view path, Reader reader)
{
    if (!value)
        return std::unexpected(std::move(value).error());
    auto decoded = reader(*value);
    if (!decoded)
        return std::unexpected(unreadable(path, decoded.error()));
    return std::move(*decoded);
}

}

// The token is taken by value so that this coroutine's frame owns it while get() refers to it.
boost::asio::awaitable<std::expected<DiscordUser, SourceError>> DiscordRestClient::current_user(std::string token) const
{
    constexpr std::string_view path = "users/@me";
    auto value = co_await get(token, path);
    co_return decode<DiscordUser>(std::move(value), path, read_user);
}

boost::asio::awaitable<std::expected<std::vector<DiscordGuild>, SourceError>> DiscordRestClient::guilds(std::string token) const
{
    constexpr std::string_view path = "users/@me/guilds";
    auto value = co_await get(token, path);
    co_return decode<std::vector<DiscordGuild>>(std::move(value), path, [](const json::Value& v) { return read_list<DiscordGuild>(v, read_guild); });
}

boost::asio::awaitable<std::expected<std::vector<DiscordChannel>, SourceError>> DiscordRestClient::guild_channels(
    std::string token, std::string guild_id) const
{
    // A named string, not a temporary: get() and decode() both take a view of it.
    const std::string path = "guilds/" + guild_id + "/channels";
    auto value = co_await get(token, path);
    co_return decode<std::vector<DiscordChannel>>(
        std::move(value), path, [](const json::Value& v) { return read_list<DiscordChannel>(v, read_channel); });
}

boost::asio::awaitable<std::expected<std::vector<DiscordChannel>, SourceError>> DiscordRestClient::private_channels(std::string token) const
{
    constexpr std::string_view path = "users/@me/channels";
    auto value = co_await get(token, path);
    // Looks at the error before decode() passes it on. Other failures, such as a 401 for a refused
    // token, still reach the caller and are not mistaken for an empty list.
    if (!value && value.error().kind() == SourceError::Kind::Http && (value.error().status() == 403 || value.error().status() == 404))
        co_return std::vector<DiscordChannel> {};
    co_return decode<std::vector<DiscordChannel>>(
        std::move(value), path, [](const json::Value& v) { return read_list<DiscordChannel>(v, read_channel); });
}

boost::asio::awaitable<std::expected<std::vector<json::Value>, SourceError>> DiscordRestClient::recent_messages(
    std::string token, std::string channel_id, std::optional<std::string> before) const
{
    // Channel "42" before message "7" asks for "channels/42/messages?limit=100&before=7". The
    // query is part of the path, so it also shows in error texts.
    std::string path = "channels/" + channel_id + "/messages?limit=" + std::to_string(recent_message_limit);
    if (before)
        path += "&before=" + *before;
    auto value = co_await get(token, path);
    // Only the outer array is checked. The messages are handed on as raw JSON, so an odd one does
    // not refuse the page, and the caller has to check the fields it reads.
    co_return decode<std::vector<json::Value>>(std::move(value), path, [](const json::Value& v) -> std::expected<std::vector<json::Value>, std::string> {
        if (!v.is_array())
            return std::unexpected(std::string("expected an array"));
        return v.as_array();
    });
}

}
