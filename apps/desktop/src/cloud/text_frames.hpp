#pragma once

// The WebSocket library fails the whole connection on a text message that is not valid UTF-8,
// and cannot be told otherwise. A service that keeps sending such a message would then end every
// connection at it, and no message behind it would ever be taken. This layer sits beneath the
// library on the service's side of the stream: it hands every data message up as binary, so the
// library does not judge the text, and remembers which messages were text. The reader reads the
// kind from here, and the session refuses a bad text like any other unreadable message.

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>

namespace tessarine::cloud::transport {

// Follows the bytes the service sends, from the opening handshake's answer on: the answer's head,
// then frame after frame.
class TextFrameScanner {
public:
    // The next bytes of the stream, in order; a text data frame's opcode is rewritten to binary.
    void scan(std::span<char> bytes);

    // Whether the oldest data message not yet taken began as text; nothing once all are taken.
    std::optional<bool> take_message_kind();

private:
    enum class Part { AnswerHead, FirstByte, LengthByte, ExtendedLength, MaskKey, Payload };

    void header_done();

    Part m_part = Part::AnswerHead;
    // The last bytes of the answer's head, to find its blank line across reads.
    std::uint32_t m_tail = 0;
    std::size_t m_extended_left = 0;
    std::size_t m_mask_left = 0;
    std::uint64_t m_payload_left = 0;
    std::deque<bool> m_kinds;
};

template<typename Next>
class TextFrameStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template<typename... Args>
    explicit TextFrameStream(Args&&... args) : m_next(std::forward<Args>(args)...)
    {
    }

    next_layer_type& next_layer() { return m_next; }
    const next_layer_type& next_layer() const { return m_next; }
    executor_type get_executor() { return m_next.get_executor(); }
    TextFrameScanner& scanner() { return m_scanner; }

    template<typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token)
    {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t read = 0) mutable {
                if (!started) {
                    started = true;
                    m_next.async_read_some(buffers, std::move(self));
                    return;
                }
                std::size_t left = read;
                for (auto it = boost::asio::buffer_sequence_begin(buffers); left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
                    boost::asio::mutable_buffer piece = *it;
                    auto size = std::min(piece.size(), left);
                    m_scanner.scan(std::span<char>(static_cast<char*>(piece.data()), size));
                    left -= size;
                }
                self.complete(ec, read);
            },
            token, m_next);
    }

    template<typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token)
    {
        return m_next.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    Next m_next;
    TextFrameScanner m_scanner;
};

}
