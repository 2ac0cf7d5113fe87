#pragma once
// The update download: one HTTP/1.1 GET with "Connection: close" over TLS
// (the system's trust store, the host name checked against the certificate
// and sent as SNI), the response read until the server closes, at most the
// given number of redirects followed, the body taken as sized by
// content-length or decoded from chunked transfer coding.
//
// The 200 MiB limit bounds the body (decoded, for chunked), not the raw
// response with its framing; a response head is at most 64 KiB. A download
// gives up when the server stays silent too long or the whole transfer takes
// too long, so a stalled server cannot hold the update check for ever.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/async.h"
#include "core/update/http_response.h"

namespace tarvo {

struct DownloadOptions {
  // Each step (resolve, connect, handshake, write, every read) must finish
  // within this; and the whole download within `overall_limit`.
  std::chrono::steady_clock::duration inactivity_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration overall_limit = std::chrono::minutes(15);
  // The trust store: the system's certificates when none; a PEM file of
  // trusted certificates otherwise (tests).
  std::optional<std::filesystem::path> ca_file;
  uint64_t body_limit = 209715200;
};

// The body of `url`, following at most `redirects_left` redirects.
asio::awaitable<Result<std::string>> http_download(std::string url, unsigned redirects_left,
                                                   DownloadOptions options = {});

}  // namespace tarvo
