/*
 * Sets up certificate checking for TLS clients in three steps. make_tls_client_context builds the
 * context with its trust store, expect_tls_peer binds one stream to a host before its handshake,
 * and add_tls_verify_cause explains a handshake that failed.
 */
#include "core/tls_client.h"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/verify_mode.hpp>

namespace tarvo {
namespace {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

bool is_ip_literal(const std::string& host) {
  error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

Result<std::unique_ptr<ssl::context>> make_tls_client_context(const std::optional<std::filesystem::path>& ca_file,
                                                              std::string_view trust_step) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  if (ca_file) {
    ctx->load_verify_file(ca_file->string(), ec);
  } else {
    ctx->set_default_verify_paths(ec);
  }
  if (ec) return call_error(trust_step, ec.message());
  // Without verify_peer a client handshake would succeed even with an untrusted certificate.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return call_error("set_verify_mode", ec.message());
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

Status expect_tls_peer(SSL* stream, const std::string& host) {
  // Borrowed from the stream, which keeps ownership: it must not be freed, and the name set on it
  // applies to this connection only.
  X509_VERIFY_PARAM* param = SSL_get0_param(stream);
  if (is_ip_literal(host)) {
    // No SNI for addresses; the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return fail(call_error("X509_VERIFY_PARAM_set1_ip_asc", host));
    }
    return ok();
  }
  if (SSL_set_tlsext_host_name(stream, host.c_str()) != 1) return fail(call_error("SSL_set_tlsext_host_name", host));
  // "*.example.org" still matches a single label, but "w*.example.org" is refused.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return fail(call_error("X509_VERIFY_PARAM_set1_host", host));
  }
  return ok();
}

void add_tls_verify_cause(Error& e, SSL* stream) {
  const long verify = SSL_get_verify_result(stream);
  // X509_V_OK means the handshake failed for some other reason, so the error stays as it was.
  if (verify != X509_V_OK) e.caused_by(X509_verify_cert_error_string(verify));
}

}  // namespace tarvo
