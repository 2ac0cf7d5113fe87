#include "host/session/signal_limits.h"

#include <fmt/format.h>

namespace tarvo {
namespace {

// Media sections start with an "m=" line; the stack reads lines ending in
// "\n" (with or without "\r"), so a section is counted where the stack would
// see one.
size_t media_sections(std::string_view sdp) {
  size_t count = sdp.starts_with("m=") ? 1 : 0;
  for (size_t at = sdp.find("\nm="); at != std::string_view::npos; at = sdp.find("\nm=", at + 1)) ++count;
  return count;
}

}  // namespace

Status check_remote_description(std::string_view sdp) {
  if (sdp.size() > kMaxRemoteDescriptionBytes) {
    return fail(fmt::format("descripción remota demasiado grande: {} bytes (máximo {})", sdp.size(),
                            kMaxRemoteDescriptionBytes));
  }
  if (const size_t n = media_sections(sdp); n > kMaxRemoteMediaSections) {
    return fail(
        fmt::format("descripción remota con demasiadas secciones de medios: {} (máximo {})", n, kMaxRemoteMediaSections));
  }
  return ok();
}

Status check_remote_candidate(const SignalPayload::IceCandidate& candidate) {
  const size_t n = candidate.candidate.size() + (candidate.sdp_mid ? candidate.sdp_mid->size() : 0);
  if (n > kMaxRemoteCandidateBytes) {
    return fail(fmt::format("candidato remoto demasiado largo: {} bytes (máximo {})", n, kMaxRemoteCandidateBytes));
  }
  return ok();
}

}  // namespace tarvo
