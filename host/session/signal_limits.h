#pragma once
// Bounds on what a peer's signalling may hand the WebRTC stack. The stack
// spends time on every media section of a description (a crafted offer with
// thousands of them kept its one thread busy for minutes, before any
// password was asked for), so a description or a candidate out of all
// proportion is refused before the stack sees it. The bounds leave a wide
// margin: a viewer's offer is one data section of a few KiB, a candidate line
// a few hundred bytes.
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "proto/messages.h"

namespace tarvo {

inline constexpr size_t kMaxRemoteDescriptionBytes = 64 * 1024;
inline constexpr size_t kMaxRemoteMediaSections = 16;
inline constexpr size_t kMaxRemoteCandidateBytes = 1024;

// The error of a description over a bound: "descripción remota demasiado
// grande: {n} bytes (máximo 65536)" or "descripción remota con demasiadas
// secciones de medios: {n} (máximo 16)".
Status check_remote_description(std::string_view sdp);

// "candidato remoto demasiado largo: {n} bytes (máximo 1024)" when the
// candidate line and its media-section id together exceed the bound.
Status check_remote_candidate(const SignalPayload::IceCandidate& candidate);

}  // namespace tarvo
