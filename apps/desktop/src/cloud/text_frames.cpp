/*
 * Follows the WebSocket framing byte by byte, keeping its place in fields, so a read may end
 * anywhere, even inside a header. `scan` changes text opcodes in the caller's buffer and queues
 * one kind per data message; take_message_kind hands the kinds out in order of arrival, so the
 * reader must take exactly one per message.
 */
#include "cloud/text_frames.hpp"

namespace tessarine::cloud::transport {

namespace {
constexpr std::uint8_t opcode_mask = 0x0f;
constexpr std::uint8_t text_opcode = 0x1;
constexpr std::uint8_t binary_opcode = 0x2;
// "\r\n\r\n" ends the head of the opening handshake's answer; a 101 answer has no body.
constexpr std::uint32_t blank_line = 0x0d0a0d0a;
}

void TextFrameScanner::scan(std::span<char> bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto byte = static_cast<std::uint8_t>(bytes[at]);
        switch (m_part) {
        case Part::AnswerHead:
            // Older bytes shift out of the 32 bits, which leaves the last four to compare.
            m_tail = (m_tail << 8) | byte;
            if (m_tail == blank_line)
                m_part = Part::FirstByte;
            ++at;
            break;
        case Part::FirstByte: {
            auto opcode = byte & opcode_mask;
            // Continuations (0) and control frames (8 and up) go up unchanged.
            if (opcode == text_opcode) {
                // Only the low four bits change, so the final-fragment flag survives: 0x81 becomes
                // 0x82.
                bytes[at] = static_cast<char>((byte & ~opcode_mask) | binary_opcode);
                m_kinds.push_back(true);
            } else if (opcode == binary_opcode) {
                m_kinds.push_back(false);
            }
            m_part = Part::LengthByte;
            ++at;
            break;
        }
        case Part::LengthByte: {
            m_mask_left = (byte & 0x80) ? 4 : 0;
            auto length = byte & 0x7f;
            // Lengths up to 125 stand in this byte itself. After 126, two more bytes follow, high
            // byte first: 0x01 0x00 gives 256.
            m_extended_left = length == 126 ? 2 : length == 127 ? 8 : 0;
            m_payload_left = m_extended_left ? 0 : length;
            ++at;
            header_done();
            break;
        }
        case Part::ExtendedLength:
            m_payload_left = (m_payload_left << 8) | byte;
            --m_extended_left;
            ++at;
            header_done();
            break;
        case Part::MaskKey:
            --m_mask_left;
            ++at;
            header_done();
            break;
        case Part::Payload: {
            auto skipped = std::min<std::uint64_t>(m_payload_left, bytes.size() - at);
            m_payload_left -= skipped;
            at += skipped;
            if (m_payload_left == 0)
                m_part = Part::FirstByte;
            break;
        }
        }
    }
}

void TextFrameScanner::header_done()
{
    // Tested in the order the parts follow on the wire; a frame with none of them left is
    // complete.
    if (m_extended_left > 0)
        m_part = Part::ExtendedLength;
    else if (m_mask_left > 0)
        m_part = Part::MaskKey;
    else if (m_payload_left > 0)
        m_part = Part::Payload;
    else
        m_part = Part::FirstByte;
}

std::optional<bool> TextFrameScanner::take_message_kind()
{
    if (m_kinds.empty())
        return std::nullopt;
    bool text = m_kinds.front();
    m_kinds.pop_front();
    return text;
}

}
