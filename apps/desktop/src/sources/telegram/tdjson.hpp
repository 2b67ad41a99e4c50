#pragma once

// TDLib's JSON interface, loaded from its shared library at run time: four C functions that take
// and give JSON objects as NUL-terminated UTF-8 text.

#include "sources/error.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::sources::telegram {

class TdJson {
public:
    virtual ~TdJson() = default;

    // A new TDLib client instance.
    virtual int create_client_id() = 0;
    // Hands one request to the client; a text holding a NUL byte is refused and nothing is sent.
    virtual std::expected<void, SourceError> send(int client_id, std::string_view request) = 0;
    // The next object of any client, or nothing within the time-out. Calls are serialized; bytes
    // that are not UTF-8 become U+FFFD.
    virtual std::expected<std::optional<std::string>, SourceError> receive(double timeout_seconds) = 0;
    // Runs a request that TDLib answers synchronously.
    virtual std::expected<std::optional<std::string>, SourceError> execute(std::string_view request) = 0;
};

// Loads the library and resolves its four entry points. TDLib's own log is silenced right after
// loading: at its default verbosity it writes phone numbers, codes and passwords to standard error.
// Errors are LibraryLoad, with the path before a loading failure.
[[nodiscard]] std::expected<std::shared_ptr<TdJson>, SourceError> load_library(const std::filesystem::path& path);

}
