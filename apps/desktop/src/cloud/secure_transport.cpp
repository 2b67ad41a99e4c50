/*
 * Prepares a cloud connection up to the TLS handshake and words its failures. A caller resolves
 * the endpoint, builds a context and applies expect_peer to the connection's SSL handle before the
 * handshake. The last two belong together: the context makes OpenSSL verify the certificate chain,
 * and expect_peer ties that certificate to the host being called.
 */
#include "cloud/secure_transport.hpp"

#include "support/net.hpp"

#include <boost/asio/ssl.hpp>

#include <openssl/x509v3.h>

#include <cmath>

namespace tessarine::cloud::transport {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

std::string describe(std::string_view step, const error_code& ec, const Endpoint& endpoint)
{
    return std::string(step) + " failed: " + ec.message() + " (" + endpoint.authority() + ")";
}

ClientError timed_out(std::string_view step, std::chrono::milliseconds limit, const Endpoint& endpoint)
{
    // Whole seconds are written without decimals: 5000 ms gives "5", while 1500 ms gives
    // "1.500000".
    auto seconds = std::chrono::duration<double>(limit).count();
    auto figure = seconds == std::floor(seconds) ? std::to_string(static_cast<long long>(seconds)) : std::to_string(seconds);
    return {ClientError::Kind::TimedOut, std::string(step) + " timed out after " + figure + " s (" + endpoint.authority() + ")"};
}

asio::awaitable<Result<tcp::resolver::results_type, ClientError>> resolve(
    const Endpoint& endpoint, Clock::time_point deadline, std::chrono::milliseconds limit)
{
    auto resolving = support::net::resolve_until(endpoint.host, std::to_string(endpoint.port), deadline);
    auto resolved = co_await std::move(resolving);
    // Checked before the error, so a stop by the deadline is reported as TimedOut. The limit only
    // supplies the figure in the text.
    if (resolved.timed_out)
        co_return fail(timed_out("resolving the address", limit, endpoint));
    if (resolved.error)
        co_return fail(ClientError(ClientError::Kind::Connect, describe("resolving the address", resolved.error, endpoint)));
    co_return std::move(resolved.endpoints);
}

Result<asio::ssl::context, ClientError> client_context(const ClientOptions& options)
{
    asio::ssl::context context(asio::ssl::context::tls_client);
    error_code ec;
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.set_default_verify_paths(ec);
    if (options.extra_ca_file) {
        // Adds to the authorities already loaded; a file that cannot be loaded refuses the whole
        // context.
        context.load_verify_file(options.extra_ca_file->string(), ec);
        if (ec)
            return fail(ClientError(ClientError::Kind::Tls, "loading the extra certificate authority failed: " + ec.message()));
    }
    context.set_verify_mode(asio::ssl::verify_peer);
    return context;
}

bool expect_peer(SSL* handle, const Endpoint& endpoint)
{
    // The parameters belong to the handle, so they bind this connection only and must not be freed
    // here.
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    if (endpoint.host_is_ip)
        return X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str()) == 1;
    // SNI is sent for names only; an IP literal is matched against the certificate's IP entries.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The length 0 makes OpenSSL measure the name itself.
    return SSL_set_tlsext_host_name(handle, endpoint.host.c_str()) == 1
        && X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0) == 1;
}

}
