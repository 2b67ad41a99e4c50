#pragma once

// Connection set-up shared by the cloud service's HTTPS client and its WebSocket: name resolution
// under a deadline, and a TLS client context that verifies the peer. Only the files that open
// cloud connections include this header; it brings in Asio's TLS layer.

#include "cloud/endpoint.hpp"
#include "cloud/https_client.hpp"
#include "support/result.hpp"

#include "support/wiping_allocator.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

namespace tessarine::cloud::transport {

using Clock = std::chrono::steady_clock;

// A stream that leaves behind no copy of what it sends. A write of several buffers is gathered
// into one buffer of its own, so that TLS sends one record and not one per piece, and that buffer
// is wiped after every write (the library's own gathering stream keeps and frees its copy as it
// is). Armed with a secret, it also overwrites the secret's bytes in the caller's buffers once a
// write that carried them is done: for a library that copies header fields and never wipes them.
template<typename Next>
class WipingStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;
    // No more is gathered for one write; one TLS record holds this much.
    static constexpr std::size_t max_gathered_bytes = 16 * 1024;

    template<typename... Args>
    explicit WipingStream(Args&&... args) : m_next(std::forward<Args>(args)...)
    {
    }

    next_layer_type& next_layer() { return m_next; }
    const next_layer_type& next_layer() const { return m_next; }
    executor_type get_executor() { return m_next.get_executor(); }

    // Borrows the secret until it has been overwritten or disarm() is called, and the bytes written
    // while armed as well: a secret cut between two writes is overwritten in both. The one writer
    // while armed, the WebSocket handshake, keeps its request until it is over.
    void arm(std::string_view secret)
    {
        m_secret = secret;
        m_tail.clear();
        m_tail.reserve(secret.empty() ? 0 : secret.size() - 1);
    }
    void disarm()
    {
        m_secret = {};
        m_tail.clear();
    }

    template<typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token)
    {
        return m_next.async_read_some(buffers, std::forward<Token>(token));
    }

    template<typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token)
    {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t written = 0) mutable {
                if (!started) {
                    started = true;
                    auto first = boost::asio::buffer_sequence_begin(buffers);
                    auto last = boost::asio::buffer_sequence_end(buffers);
                    if (std::distance(first, last) <= 1 && m_secret.empty()) {
                        m_next.async_write_some(buffers, std::move(self));
                        return;
                    }
                    m_gathered.resize(std::min(boost::asio::buffer_size(buffers), max_gathered_bytes));
                    boost::asio::buffer_copy(boost::asio::buffer(m_gathered), buffers);
                    boost::asio::async_write(m_next, boost::asio::buffer(m_gathered), std::move(self));
                    return;
                }
                support::secure_zero(m_gathered.data(), m_gathered.size());
                if (!m_secret.empty() && written > 0 && overwrite_secret(buffers, written))
                    disarm();
                self.complete(ec, written);
            },
            token, m_next);
    }

private:
    // Overwrites the secret in the bytes this write sent, wherever the pieces cut it: the last bytes
    // of the pieces before, this write's and earlier ones', may hold its start. Only sent bytes are
    // looked at; the rest comes again with the next write. True once the secret was found.
    template<typename Buffers>
    bool overwrite_secret(const Buffers& buffers, std::size_t written)
    {
        bool found = false;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers) && written > 0; ++it) {
            boost::asio::const_buffer piece = *it;
            // The writer's own heap copy; only this view of it is const.
            auto* data = const_cast<char*>(static_cast<const char*>(piece.data()));
            std::size_t size = std::min(piece.size(), written);
            written -= size;
            found = overwrite_across(data, size) || found;
            std::string_view bytes(data, size);
            for (auto at = bytes.find(m_secret); at != std::string_view::npos; at = bytes.find(m_secret, at)) {
                support::secure_zero(data + at, m_secret.size());
                found = true;
            }
            keep_tail(data, size);
        }
        return found;
    }

    // The secret begun in the kept bytes and ended at the start of this piece.
    bool overwrite_across(char* data, std::size_t size)
    {
        bool found = false;
        for (std::size_t before = std::min(m_tail.size(), m_secret.size() - 1); before > 0; --before) {
            std::size_t after = m_secret.size() - before;
            if (after > size || std::string_view(data, after) != m_secret.substr(before))
                continue;
            auto kept = m_tail.end() - static_cast<std::ptrdiff_t>(before);
            if (!std::equal(kept, m_tail.end(), m_secret.begin(), [](const char* at, char c) { return *at == c; }))
                continue;
            std::for_each(kept, m_tail.end(), [](char* at) { support::secure_zero(at, 1); });
            support::secure_zero(data, after);
            found = true;
        }
        return found;
    }

    // Where the last bytes sent lie, one fewer than the secret holds.
    void keep_tail(char* data, std::size_t size)
    {
        std::size_t keep = m_secret.size() - 1;
        std::size_t taken = std::min(size, keep);
        for (std::size_t i = size - taken; i < size; ++i)
            m_tail.push_back(data + i);
        if (m_tail.size() > keep)
            m_tail.erase(m_tail.begin(), m_tail.end() - static_cast<std::ptrdiff_t>(keep));
    }

    Next m_next;
    std::vector<char, support::WipingAllocator<char>> m_gathered;
    std::string_view m_secret;
    std::vector<char*> m_tail;
};

// TLS over TCP, as both cloud clients use it.
using TlsStream = WipingStream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

// "<step> failed: <library message> (host:port)"
std::string describe(std::string_view step, const boost::system::error_code&, const Endpoint&);
// "<step> timed out after N s (host:port)"
ClientError timed_out(std::string_view step, std::chrono::milliseconds limit, const Endpoint&);

// Resolves the endpoint's host; a timer stops a resolver that takes past the deadline. Call it on
// a strand: the timer's handler touches the resolver.
[[nodiscard]] boost::asio::awaitable<Result<boost::asio::ip::tcp::resolver::results_type, ClientError>> resolve(
    const Endpoint&, Clock::time_point deadline, std::chrono::milliseconds limit);

// TLS 1.2 or later, the system's authorities plus the options' extra one, peers verified.
[[nodiscard]] Result<boost::asio::ssl::context, ClientError> client_context(const ClientOptions&);

// Sends SNI for a host name and makes the handshake check the certificate against the name or
// the IP address; false when OpenSSL refused the settings.
[[nodiscard]] bool expect_peer(SSL*, const Endpoint&);

}
