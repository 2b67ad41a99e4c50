/*
 * Turns a configured address into a checked Endpoint, and holds the small URL helpers around it.
 * parse_endpoint rejects the placeholder first, then a bad syntax, scheme, host or port, and fills
 * host, port and target only from what passed. Plain schemes get through only when
 * is_loopback_host accepts the normalised host. The remaining functions work on text alone and
 * open no connection or name lookup.
 */
#include "cloud/endpoint.hpp"

#include "config.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace tessarine::cloud {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Cuts the host out of the built-in URL, which must contain "://"; the host ends at the first "/"
// or ":" or at the end of the text.
std::string_view placeholder_host()
{
    std::string_view url = default_cloud_api_url;
    url.remove_prefix(url.find("://") + 3);
    return url.substr(0, url.find_first_of("/:"));
}

}

std::string Endpoint::host_header() const
{
    // Only an IPv6 address contains a colon here, because the port is kept apart. Host "::1" with
    // TLS and port 8443 gives "[::1]:8443"; with port 443 it gives "[::1]".
    auto name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::uint16_t own_port = tls ? 443 : 80;
    return port == own_port ? name : name + ":" + std::to_string(port);
}

std::string Endpoint::authority() const
{
    auto name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return name + ":" + std::to_string(port);
}

Result<std::string, TextError> url_scheme(std::string_view url)
{
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed)
        return fail(TextError {parsed.error().message()});
    return std::string(parsed->scheme());
}

bool is_loopback_host(std::string_view host)
{
    // The copy also supplies the terminating null that inet_pton needs. An IPv6 literal must come
    // without brackets, and a name that merely resolves to a loopback address is not accepted.
    auto name = lower(host);
    if (name == "localhost" || name == "localhost.")
        return true;
    in_addr v4 {};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// Searches the whole address, so a match in the path or query counts too.
bool names_placeholder(std::string_view url) { return lower(url).find(placeholder_host()) != std::string::npos; }

std::string_view trim_trailing_slashes(std::string_view base)
{
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return base;
}

std::string join_route(std::string_view base, std::string_view route)
{
    return std::string(trim_trailing_slashes(base)) + std::string(route);
}

std::string without_user_info(std::string_view url)
{
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(url);
    auto authority_start = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    auto authority = url.substr(authority_start, authority_end == std::string_view::npos ? url.npos : authority_end - authority_start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, authority_start)) + std::string(url.substr(authority_start + at + 1));
}

Result<Endpoint, TextError> parse_endpoint(std::string_view url, SchemeFamily family, std::string_view owner)
{
    auto refused = [&](std::string_view what) { return fail(TextError {std::string(owner) + " address " + std::string(what)}); };
    if (owner == cloud_service_address && names_placeholder(url))
        return refused("is the built-in placeholder; set CLOUD_API_URL and CLOUD_WS_URL");
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed)
        return refused("is not a valid URL");
    boost::urls::url_view view = *parsed;

    std::string scheme(view.scheme());
    std::string_view secure = family == SchemeFamily::Http ? "https" : "wss";
    std::string_view plain = family == SchemeFamily::Http ? "http" : "ws";
    Endpoint endpoint;
    endpoint.scheme = scheme;
    if (scheme == secure)
        endpoint.tls = true;
    else if (scheme == plain)
        endpoint.tls = false;
    else
        return refused("must use " + std::string(secure));

    if (!view.has_authority() || view.encoded_host().empty())
        return refused("has no host");
    // The host is stored without brackets and, for names, in lower case, the form that
    // is_loopback_host and the bracket test in host_header expect.
    switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
        endpoint.host = view.host_address();
        endpoint.host_is_ip = true;
        break;
    case boost::urls::host_type::ipv6:
        endpoint.host = view.host_ipv6_address().to_string();
        endpoint.host_is_ip = true;
        break;
    case boost::urls::host_type::name:
        endpoint.host = lower(view.host_name());
        break;
    default:
        return refused("has no usable host");
    }
    // Has to follow the host switch, since it judges the stored host.
    if (!endpoint.tls && !is_loopback_host(endpoint.host))
        return refused("must use " + std::string(secure) + " unless it names this computer");

    if (view.has_port()) {
        auto digits = view.port();
        // port_number gives 0 for a number that does not fit 16 bits, so ":70000" is refused like
        // ":0"; a bare ":" is caught by the empty digits.
        if (digits.empty() || view.port_number() == 0)
            return refused("has an invalid port");
        endpoint.port = view.port_number();
    } else {
        endpoint.port = endpoint.tls ? 443 : 80;
    }
    // Path and query stay percent-encoded, because the target goes into the request line as it is.
    endpoint.target = std::string(view.encoded_path());
    // Built piece by piece: g++ 12 warns falsely (-Wrestrict) on a one-character literal joined to a string.
    if (endpoint.target.empty())
        endpoint.target.push_back('/');
    if (view.has_query()) {
        endpoint.target.push_back('?');
        endpoint.target += std::string(view.encoded_query());
    }
    return endpoint;
}

}
