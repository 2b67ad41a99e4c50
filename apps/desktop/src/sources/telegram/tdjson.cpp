#include "sources/telegram/tdjson.hpp"

#include "support/utf8.hpp"

#include <dlfcn.h>

#include <mutex>

namespace tessarine::sources::telegram {

namespace {

using CreateClientId = int (*)();
using Send = void (*)(int, const char*);
using Receive = const char* (*)(double);
using Execute = const char* (*)(const char*);

// TDLib's own log at level 0 keeps only fatal errors, never request contents.
constexpr std::string_view silence_log_request = R"({"@type":"setLogVerbosityLevel","new_verbosity_level":0})";

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer cannot intercept a library loaded with its own symbol scope.
constexpr int open_flags = RTLD_NOW | RTLD_LOCAL;
#else
// The library's own copies of OpenSSL and zlib must win over any the process already holds.
constexpr int open_flags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

std::string loader_text(std::string_view prefix)
{
    const char* reason = dlerror();
    return std::string(prefix) + (reason ? reason : "the loader did not report the error");
}

std::string owned_text(const char* text)
{
    return support::utf8::to_valid(text);
}

std::expected<std::string, SourceError> request_text(std::string_view request)
{
    if (request.find('\0') != std::string_view::npos)
        return std::unexpected(SourceError::invalid_response("request contains NUL"));
    return std::string(request);
}

class TdLibrary final : public TdJson {
public:
    TdLibrary(void* handle, CreateClientId create_fn, Send send_fn, Receive receive_fn, Execute execute_fn)
        : m_handle(handle), m_create(create_fn), m_send(send_fn), m_receive(receive_fn), m_execute(execute_fn) {}
    // Never unloaded: TDLib runs threads of its own that would be left running unmapped code.
    ~TdLibrary() override = default;

    int create_client_id() override { return m_create(); }

    std::expected<void, SourceError> send(int client_id, std::string_view request) override
    {
        auto text = request_text(request);
        if (!text)
            return std::unexpected(text.error());
        m_send(client_id, text->c_str());
        return {};
    }

    std::expected<std::optional<std::string>, SourceError> receive(double timeout_seconds) override
    {
        std::lock_guard lock(m_receive_mutex);
        const char* result = m_receive(timeout_seconds);
        if (!result)
            return std::optional<std::string>();
        return std::optional<std::string>(owned_text(result));
    }

    std::expected<std::optional<std::string>, SourceError> execute(std::string_view request) override
    {
        auto text = request_text(request);
        if (!text)
            return std::unexpected(text.error());
        const char* result = m_execute(text->c_str());
        if (!result)
            return std::optional<std::string>();
        return std::optional<std::string>(owned_text(result));
    }

private:
    [[maybe_unused]] void* m_handle;
    CreateClientId m_create;
    Send m_send;
    Receive m_receive;
    Execute m_execute;
    std::mutex m_receive_mutex;
};

}

std::expected<std::shared_ptr<TdJson>, SourceError> load_library(const std::filesystem::path& path)
{
    dlerror();
    void* handle = dlopen(path.c_str(), open_flags);
    if (!handle)
        return std::unexpected(SourceError::library_load(path.string() + ": " + loader_text("dlopen failed: ")));

    void* symbols[4] {};
    const char* names[4] {"td_create_client_id", "td_send", "td_receive", "td_execute"};
    for (int i = 0; i < 4; ++i) {
        dlerror();
        symbols[i] = dlsym(handle, names[i]);
        if (!symbols[i]) {
            auto text = loader_text("dlsym failed: ");
            dlclose(handle);
            return std::unexpected(SourceError::library_load(std::move(text)));
        }
    }
    auto library = std::make_shared<TdLibrary>(handle, reinterpret_cast<CreateClientId>(symbols[0]),
        reinterpret_cast<Send>(symbols[1]), reinterpret_cast<Receive>(symbols[2]), reinterpret_cast<Execute>(symbols[3]));
    (void)library->execute(silence_log_request);
    return std::shared_ptr<TdJson>(std::move(library));
}

}
