#include "support/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace tessarine::support::tls {

namespace {

TextError last_error(std::string_view what)
{
    std::string text(what);
    if (auto code = ERR_get_error(); code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return TextError { text };
}

}

Result<void, TextError> configure_client_context(ssl_ctx_st* context)
{
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
        return fail(last_error("could not require TLS 1.2"));
    if (SSL_CTX_set_default_verify_paths(context) != 1)
        return fail(last_error("could not load the trusted certificate authorities"));
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return {};
}

Result<void, TextError> prepare_client_connection(ssl_st* connection, std::string_view host, bool host_is_ip)
{
    std::string name(host);
    X509_VERIFY_PARAM* param = SSL_get0_param(connection);
    if (host_is_ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
            return fail(last_error("could not set the expected server address"));
        return {};
    }
    if (SSL_set_tlsext_host_name(connection, name.c_str()) != 1)
        return fail(last_error("could not set the server name"));
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
        return fail(last_error("could not set the expected server name"));
    return {};
}

}
