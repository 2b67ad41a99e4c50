#pragma once

// Client-side TLS set-up shared by every outbound connection: the server's certificate chain is
// verified against the system's trusted CAs (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply), the certificate must name the host, and SNI is sent for host names. There
// is deliberately no way to skip verification; tests trust their own CA through SSL_CERT_FILE.

#include "support/result.hpp"

#include <string_view>

struct ssl_ctx_st;
struct ssl_st;

namespace tessarine::support::tls {

// TLS 1.2 or later, peer verification on, the default trust store loaded.
[[nodiscard]] Result<void, TextError> configure_client_context(ssl_ctx_st*);

// Per connection: SNI (host names only) and the host name or IP address (without brackets) that
// the certificate must carry.
[[nodiscard]] Result<void, TextError> prepare_client_connection(ssl_st*, std::string_view host, bool host_is_ip);

}
