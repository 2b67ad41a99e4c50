#include "cloud/text_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarine::testing {
namespace {

// One unmasked frame as a service writes it, with the shortest length form.
std::string frame(std::uint8_t first, const std::string& payload)
{
    std::string out(1, char(first));
    auto size = payload.size();
    if (size < 126) {
        out += char(size);
    } else if (size < 65536) {
        out += char(126);
        out += char(size >> 8);
        out += char(size & 0xff);
    } else {
        out += char(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += char((std::uint64_t(size) >> shift) & 0xff);
    }
    return out + payload;
}

TEST(TextFrameScannerTest, TextGoesUpAsBinaryAndEveryMessageKeepsItsKindHoweverTheBytesArrive)
{
    // The answer's head may itself hold what looks like frame bytes; only its blank line ends it.
    std::string stream = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Note: \x81\x05\r\n\r\n";
    std::string expected = stream;
    std::vector<bool> kinds;
    auto add = [&](std::uint8_t first, const std::string& payload, std::uint8_t seen, std::optional<bool> kind) {
        stream += frame(first, payload);
        expected += frame(seen, payload);
        if (kind)
            kinds.push_back(*kind);
    };
    add(0x81, R"({"a":"caf)" "\xe9" R"("})", 0x82, true);
    add(0x89, "ping", 0x89, std::nullopt);
    // A binary payload that looks like a text frame's header.
    add(0x82, std::string(300, '\x81'), 0x82, false);
    // A text in two fragments with a pong between them: only the first frame names the kind.
    add(0x01, "part one ", 0x02, true);
    add(0x8a, "", 0x8a, std::nullopt);
    add(0x80, "part two", 0x80, std::nullopt);
    add(0x81, std::string(70'000, '\x81'), 0x82, true);
    add(0x81, "", 0x82, true);
    add(0x88, "\x03\xe8", 0x88, std::nullopt);

    for (std::size_t piece : {stream.size(), std::size_t(1), std::size_t(7)}) {
        SCOPED_TRACE(piece);
        cloud::transport::TextFrameScanner scanner;
        std::string bytes = stream;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            scanner.scan(std::span<char>(bytes.data() + at, std::min(piece, bytes.size() - at)));
        EXPECT_TRUE(bytes == expected);
        std::vector<bool> seen;
        while (auto kind = scanner.take_message_kind())
            seen.push_back(*kind);
        EXPECT_EQ(seen, kinds);
    }
}

}
}
