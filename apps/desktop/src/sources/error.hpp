#pragma once

// The one error type of every message source operation. Its text is what logs, diagnostics and
// the window show.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::sources {

class SourceError {
public:
    enum class Kind {
        NotConfigured,
        LibraryLoad,
        Tdlib,
        Timeout,
        Closed,
        AlreadyInitialized,
        InvalidResponse,
        EventQueueLagged,
        Internal,
        InvalidAuthorizationState,
        InvalidAuthorizationInput,
        UnsupportedAuthorizationInput,
        UnknownSource,
        Http,
        Gateway,
        CredentialStorage,
    };

    static SourceError not_configured(std::string text) { return {Kind::NotConfigured, std::move(text)}; }
    static SourceError library_load(std::string text) { return {Kind::LibraryLoad, std::move(text)}; }
    static SourceError tdlib(std::int64_t code, std::string message) { return {Kind::Tdlib, std::move(message), {}, code}; }
    static SourceError timeout() { return {Kind::Timeout, {}}; }
    static SourceError closed() { return {Kind::Closed, {}}; }
    static SourceError already_initialized() { return {Kind::AlreadyInitialized, {}}; }
    static SourceError invalid_response(std::string text) { return {Kind::InvalidResponse, std::move(text)}; }
    static SourceError event_queue_lagged(std::uint64_t count) { return {Kind::EventQueueLagged, {}, {}, 0, count}; }
    static SourceError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
    // state_name is a state's diagnostic name.
    static SourceError invalid_authorization_state(std::string state_name) { return {Kind::InvalidAuthorizationState, std::move(state_name)}; }
    static SourceError invalid_authorization_input(std::string text) { return {Kind::InvalidAuthorizationInput, std::move(text)}; }
    static SourceError unsupported_authorization_input(std::string source_type, std::string input_kind)
    {
        return {Kind::UnsupportedAuthorizationInput, std::move(source_type), std::move(input_kind)};
    }
    static SourceError unknown_source(std::string type_text) { return {Kind::UnknownSource, std::move(type_text)}; }
    // retry_after: the wait the service named with a refusal for the rate (429).
    static SourceError http(std::uint16_t status, std::string message, std::optional<std::chrono::milliseconds> retry_after = std::nullopt)
    {
        SourceError error {Kind::Http, std::move(message), {}, 0, status};
        error.m_retry_after = retry_after;
        return error;
    }
    static SourceError gateway(std::string text) { return {Kind::Gateway, std::move(text)}; }
    static SourceError credential_storage(std::string text) { return {Kind::CredentialStorage, std::move(text)}; }

    Kind kind() const { return m_kind; }
    // The text the kind carries: the message of Tdlib and Http, the source type of
    // UnsupportedAuthorizationInput, empty for the kinds without text.
    const std::string& detail() const { return m_detail; }
    // UnsupportedAuthorizationInput: the refused input kind ("TOKEN").
    const std::string& input_kind() const { return m_second; }
    // Tdlib: TDLib's error code.
    std::int64_t code() const { return m_code; }
    // EventQueueLagged: the events lost.
    std::uint64_t count() const { return m_number; }
    // Http: the status code.
    std::uint16_t status() const { return static_cast<std::uint16_t>(m_number); }
    // Http: the wait the service named before asking again, if any.
    std::optional<std::chrono::milliseconds> retry_after() const { return m_retry_after; }

    std::string text() const;

    bool operator==(const SourceError&) const = default;

private:
    SourceError(Kind kind, std::string detail, std::string second = {}, std::int64_t code = 0, std::uint64_t number = 0)
        : m_kind(kind), m_detail(std::move(detail)), m_second(std::move(second)), m_code(code), m_number(number) {}

    Kind m_kind;
    std::string m_detail;
    std::string m_second;
    std::int64_t m_code;
    std::uint64_t m_number;
    std::optional<std::chrono::milliseconds> m_retry_after;
};

}
