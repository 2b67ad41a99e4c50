#pragma once

// A minimal kept-alive HTTP/1.1 client for the benchmarks: enough for the bridge's small answers,
// and cheap enough that the figures show the agent's cost rather than the client's.

#include "support/uuid.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarine::bench {

class LoopbackClient {
public:
    explicit LoopbackClient(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~LoopbackClient() { ::close(m_fd); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // The body of the answer; empty when the connection failed.
    std::string exchange(const std::string& method, const std::string& target, const std::string& auth, const std::string& body)
    {
        auto request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                   "Authorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
            method, target, auth, body.size(), body);
        ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[8192];
        while (true) {
            auto end = reply.find("\r\n\r\n");
            if (end != std::string::npos) {
                auto at = reply.find("Content-Length: ");
                auto length = at == std::string::npos ? 0 : std::stoul(reply.substr(at + 16));
                if (reply.size() >= end + 4 + length)
                    return reply.substr(end + 4, length);
            }
            auto n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return {};
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Registers a terminal with the bootstrap token and answers its session token.
    std::string register_terminal(std::string_view bootstrap, const std::string& terminal)
    {
        auto registered = exchange("POST", "/v1/ea/register", std::string(bootstrap),
            fmt::format(R"({{"commandId":"{}","terminalId":"{}","displayName":"Bench","accountLogin":"1","broker":"B",)"
                        R"("installationId":"{}","eaVersion":"1","accountMode":"DEMO","marginMode":"hedging"}})",
                support::new_uuid_text(), terminal, "bench-" + terminal));
        auto token_at = registered.find("\"sessionToken\":\"");
        if (token_at == std::string::npos)
            return {};
        token_at += 16;
        return registered.substr(token_at, registered.find('"', token_at) - token_at);
    }

    // One poll; answers the command id of the command handed out, or an empty text.
    std::string poll(const std::string& token)
    {
        auto body = exchange("GET", "/v1/ea/commands/next?requestId=" + support::new_uuid_text(), token, "");
        auto at = body.find("\"command_id\":\"");
        return at == std::string::npos ? std::string() : body.substr(at + 14, 36);
    }

    void acknowledge(const std::string& token, const std::string& command_id)
    {
        exchange("POST", "/v1/ea/commands/" + command_id + "/ack", token, R"({"commandId":")" + command_id + R"("})");
    }

private:
    int m_fd = -1;
};

}
