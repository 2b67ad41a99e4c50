#pragma once

// What the source commands share: finding the source a request names, the masked account hint
// of a sign-in input, the reader of the sign-in input and the writers of the source records.

#include "app/request.hpp"
#include "sources/registry.hpp"
#include "sources/source.hpp"
#include "support/json.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::lib {
struct AppState;
}

namespace tessarine::app {

// The source a request's sourceType names (any ASCII letter case, nothing trimmed), or the
// message sources' error text for a type that is not available.
[[nodiscard]] Result<std::shared_ptr<sources::MessageSource>, std::string> resolve_source(
    const sources::SourceRegistry&, std::string_view source_type);
// The same among the agent's own sources: the first step of every source command.
[[nodiscard]] Result<std::shared_ptr<sources::MessageSource>, std::string> resolve_source(
    const lib::AppState&, std::string_view source_type);

// The hint shown for an account after a sign-in step: a token keeps its last four characters
// behind bullets, a phone number its first and last two digits; other inputs give none.
std::optional<std::string> mask_account_hint(const sources::SourceAuthorizationInput&);

struct SourceAuthorizationRequest {
    std::string source_type;
    sources::SourceAuthorizationInput input;
};

// The sign-in input, an object tagged by "kind" (or an array: the kind, then the value). The
// complaints never quote the value, which may be a code, a password or a token.
[[nodiscard]] request::Read<sources::SourceAuthorizationInput> read_source_authorization_input(const support::json::Value&);
[[nodiscard]] request::Read<SourceAuthorizationRequest> read_source_authorization_request(const support::json::Value&);

// One source as the source list shows it.
struct SourceSummary {
    sources::SourceType source_type {sources::SourceType::Telegram};
    sources::SourceRuntimeStatus runtime;
    sources::SourceAuthorizationState authorization;
    std::optional<std::string> account_hint;
    std::optional<std::string> display_name;
    std::int64_t monitored_channel_count = 0;
    std::optional<std::string> advisory;
    std::optional<std::string> auth_mode;
};

// "Telegram" or "Discord".
std::string_view source_label(sources::SourceType);

void write_source_summary(support::json::Writer&, const SourceSummary&);
std::string write_source_summaries(const std::vector<SourceSummary>&);

struct SourceChannels {
    std::vector<sources::SourceChannel> channels;
    std::vector<std::string> selected_channel_ids;
};
std::string write_source_channels(const SourceChannels&);

struct SourceChannelManagement {
    std::string channel_id;
    std::string title;
    std::optional<std::string> parent_title;
    bool manage_enabled = false;
    bool manage_fallback_recent = false;
};
std::string write_source_channel_management(const std::vector<SourceChannelManagement>&);

}
