#pragma once

// Addresses of the cloud service: what may be contacted, and how routes join a base address.
// Every cloud request checks its own address here before anything is sent, so an agent started
// without a configured address never contacts the built-in placeholder, and nothing secret goes
// out over plain HTTP to another machine.

#include "support/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarine::cloud {

struct Endpoint {
    // https and wss; plain http and ws only reach loopback hosts.
    bool tls = true;
    std::string scheme;
    // Without the brackets of an IPv6 literal.
    std::string host;
    bool host_is_ip = false;
    std::uint16_t port = 0;
    // Path and query, at least "/".
    std::string target;

    // host, or host:port when the port is not the scheme's own; IPv6 literals in brackets.
    std::string host_header() const;
    // host:port, for error texts.
    std::string authority() const;
};

enum class SchemeFamily { Http, WebSocket };

// Whose address it is: the error texts begin with it ("cloud service address must use https").
inline constexpr std::string_view cloud_service_address = "cloud service";

// Reads and checks an address. The error texts name the owner, never the address or its user
// part. Only the cloud service's own address can be the built-in placeholder.
[[nodiscard]] Result<Endpoint, TextError> parse_endpoint(
    std::string_view url, SchemeFamily = SchemeFamily::Http, std::string_view owner = cloud_service_address);

// The scheme of an absolute URL as written, or the URL parser's error text.
[[nodiscard]] Result<std::string, TextError> url_scheme(std::string_view url);

// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// Whether the address still holds the host of the built-in placeholder that the configuration
// uses when no service address is set.
bool names_placeholder(std::string_view url);

// The base address with every trailing "/" removed.
std::string_view trim_trailing_slashes(std::string_view base);
// The base address without its trailing "/" followed by the route ("/v1/...").
std::string join_route(std::string_view base, std::string_view route);

// The address with any "user:password@" part left out, for texts shown to the user.
std::string without_user_info(std::string_view url);

}
