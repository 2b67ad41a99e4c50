#pragma once

// The byte stream beneath the cloud clients' HTTP and WebSocket: plain TCP, or TLS over TCP,
// optionally with text frames marked (TextFrameStream). A plain class and not a stack of
// templates: every HTTP and WebSocket operation would otherwise compile its own copy of the TLS
// and TCP operations beneath it; here they are compiled once, in this class's own file, and each
// operation hands its handler over type-erased.

#include "cloud/endpoint.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace tessarine::cloud::transport {

class AnyStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    using ConnectHandler = boost::asio::any_completion_handler<void(boost::system::error_code, boost::asio::ip::tcp::endpoint)>;

    static AnyStream plain(const executor_type&);
    static AnyStream tls(const executor_type&, boost::asio::ssl::context&);
    // TLS beneath a WebSocket: text frames reach the library as binary, their kind kept here.
    static AnyStream tls_text_frames(const executor_type&, boost::asio::ssl::context&);

    AnyStream(AnyStream&&) noexcept;
    AnyStream& operator=(AnyStream&&) noexcept;
    ~AnyStream();

    executor_type get_executor();

    // See TextFrameScanner; nothing on a stream that does not mark text frames.
    std::optional<bool> take_message_kind();
    // SNI and the certificate's expected name; false when OpenSSL refused them or there is no TLS.
    [[nodiscard]] bool expect_peer(const Endpoint&);
    // The TLS connection's OpenSSL handle; null on a plain stream.
    ssl_st* native_handle();
    // The TCP stream's deadline for what follows.
    void expires_at(std::chrono::steady_clock::time_point);
    void expires_never();
    // Closes the socket; pending operations end.
    void close();
    // Shuts the socket down both ways; errors are of no interest.
    void shutdown();

    template<typename Token>
    auto async_connect(const boost::asio::ip::tcp::resolver::results_type& endpoints, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, boost::asio::ip::tcp::endpoint)>(
            [this](auto handler, const boost::asio::ip::tcp::resolver::results_type& to) {
                auto executor = executor_of(handler);
                start_connect(to, std::move(executor), std::move(handler));
            },
            token, endpoints);
    }

    // The TLS client handshake; fails with operation_not_supported on a plain stream.
    template<typename Token>
    auto async_handshake(Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                auto executor = executor_of(handler);
                start_handshake(std::move(executor), std::move(handler));
            },
            token);
    }

    template<typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, std::vector<boost::asio::mutable_buffer> pieces) {
                auto executor = executor_of(handler);
                start_read(std::move(pieces), std::move(executor), std::move(handler));
            },
            token, pieces_of<boost::asio::mutable_buffer>(buffers));
    }

    template<typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, std::vector<boost::asio::const_buffer> pieces) {
                auto executor = executor_of(handler);
                start_write(std::move(pieces), std::move(executor), std::move(handler));
            },
            token, pieces_of<boost::asio::const_buffer>(buffers));
    }

    // The WebSocket's closing handshake ends with the TLS stream's own, or the socket's.
    friend void teardown(boost::beast::role_type, AnyStream&, boost::system::error_code&);

    template<typename Handler>
    friend void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler)
    {
        auto executor = stream.executor_of(handler);
        stream.start_teardown(role, std::move(executor), DoneHandler(std::forward<Handler>(handler)));
    }

    // The WebSocket's own time-outs close the stream through this.
    friend void beast_close_socket(AnyStream& stream) { stream.close(); }

    struct Layers;

private:
    explicit AnyStream(std::unique_ptr<Layers>);

    // Every piece, empty ones too: the layers beneath count them.
    template<typename Piece, typename Buffers>
    static std::vector<Piece> pieces_of(const Buffers& buffers)
    {
        std::vector<Piece> pieces;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
            pieces.emplace_back(*it);
        return pieces;
    }

    // The executor a handler completes on, kept apart from the erased handler: Boost 1.81's erased
    // completion executor cannot be required never to block, which the layers beneath ask of it.
    template<typename Handler>
    executor_type executor_of(const Handler& handler)
    {
        return boost::asio::get_associated_executor(handler, get_executor());
    }

    void start_connect(const boost::asio::ip::tcp::resolver::results_type&, executor_type, ConnectHandler);
    void start_handshake(executor_type, DoneHandler);
    void start_read(std::vector<boost::asio::mutable_buffer>, executor_type, IoHandler);
    void start_write(std::vector<boost::asio::const_buffer>, executor_type, IoHandler);
    void start_teardown(boost::beast::role_type, executor_type, DoneHandler);

    std::unique_ptr<Layers> m_layers;
};

}
