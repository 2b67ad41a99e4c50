/*
 * Renders a source error as one line of text: the kind picks a fixed phrase, and the fields its
 * factory filled complete it.
 */
#include "sources/error.hpp"

namespace tessarine::sources {

std::string SourceError::text() const
{
    // There is no default label, so a compiler that checks enum switches can point out a new kind
    // that has no phrase yet.
    switch (m_kind) {
    case Kind::NotConfigured:
        return "source is not configured: " + m_detail;
    case Kind::LibraryLoad:
        return "native library could not be loaded: " + m_detail;
    case Kind::Tdlib:
        return "TDLib error " + std::to_string(m_code) + ": " + m_detail;
    case Kind::Timeout:
        return "request timed out";
    case Kind::Closed:
        return "source is closed";
    case Kind::AlreadyInitialized:
        return "source is already initialized";
    case Kind::InvalidResponse:
        return "invalid source response: " + m_detail;
    case Kind::EventQueueLagged:
        return "event consumer lagged by " + std::to_string(m_number) + " events";
    case Kind::Internal:
        return "source operation failed: " + m_detail;
    case Kind::InvalidAuthorizationState:
        return "operation is not allowed while authorization state is " + m_detail;
    case Kind::InvalidAuthorizationInput:
        return "invalid authorization input: " + m_detail;
    case Kind::UnsupportedAuthorizationInput:
        // The source type comes first, then the refused input kind: "DISCORD does not accept a
        // TOKEN to sign in".
        return m_detail + " does not accept a " + m_second + " to sign in";
    case Kind::UnknownSource:
        return "no source of type " + m_detail + " is available in this build";
    case Kind::Http:
        // The status shares m_number with the lag count; retry_after stays out of the text.
        return "Discord HTTP " + std::to_string(m_number) + ": " + m_detail;
    case Kind::Gateway:
        return "Discord gateway closed: " + m_detail;
    case Kind::CredentialStorage:
        return "credential storage failed: " + m_detail;
    }
    // Every enumerator returns above; this covers a value outside the enumeration.
    return {};
}

}
