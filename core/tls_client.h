#pragma once
// The TLS client set-up of every connection the host opens (signalling,
// update download): the trust store, peer verification, TLS 1.2 at least,
// and the name the certificate must carry. Host names are sent as SNI and
// checked against the certificate; an IP literal gets no SNI and must be
// named by the certificate as an address.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvo {

// A client context that verifies the peer against `ca_file` (a PEM file of
// trusted certificates) or, without one, the system's trust store
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured). A trust store that does not
// load fails under the call name `trust_step`, which each caller words for
// its own log.
Result<std::unique_ptr<boost::asio::ssl::context>> make_tls_client_context(
    const std::optional<std::filesystem::path>& ca_file, std::string_view trust_step);

// Sets the name `host` the stream's peer must prove, before the handshake.
Status expect_tls_peer(SSL* stream, const std::string& host);

// Adds to a failed handshake's error why the certificate was refused, when it was.
void add_tls_verify_cause(Error& e, SSL* stream);

}  // namespace tarvo
