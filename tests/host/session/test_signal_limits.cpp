// The bounds on what a peer's signalling may hand the WebRTC stack.
#include <gtest/gtest.h>

#include <string>

#include "host/session/signal_limits.h"

namespace tarvo {
namespace {

// A description of `sections` data sections, padded with an attribute line
// to `bytes` in all when that is more.
std::string description(size_t sections, size_t bytes = 0) {
  std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (size_t i = 0; i < sections; ++i) {
    sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(i) +
           "\r\na=sctp-port:5000\r\n";
  }
  if (sdp.size() + 4 < bytes) sdp += "a=x:" + std::string(bytes - sdp.size() - 6, 'x') + "\r\n";
  return sdp;
}

TEST(SignalLimits, DescriptionsOverABoundAreRefusedWithTheirFigures) {
  // The offer that kept the stack busy for minutes: too large before it has
  // too many sections.
  const std::string crafted = description(2000);
  struct Case {
    std::string sdp;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {description(1), ""},
      {description(kMaxRemoteMediaSections), ""},
      {description(1, kMaxRemoteDescriptionBytes), ""},
      {description(1, kMaxRemoteDescriptionBytes + 1),
       "descripción remota demasiado grande: 65537 bytes (máximo 65536)"},
      {description(kMaxRemoteMediaSections + 1), "descripción remota con demasiadas secciones de medios: 17 (máximo 16)"},
      // A section at the very start counts, "m=" inside a line does not.
      {"m=a\nm=b\n" + description(kMaxRemoteMediaSections - 1) + "a=x:m=y\r\n",
       "descripción remota con demasiadas secciones de medios: 17 (máximo 16)"},
      {crafted, "descripción remota demasiado grande: " + std::to_string(crafted.size()) + " bytes (máximo 65536)"},
  };
  for (const auto& c : cases) {
    auto st = check_remote_description(c.sdp);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().display();
    } else {
      ASSERT_FALSE(st.has_value()) << c.error;
      EXPECT_EQ(st.error().display(), c.error);
    }
  }
}

TEST(SignalLimits, ACandidateAndItsSectionIdTogetherHaveABound) {
  const std::string line = "candidate:1 1 udp 2122260223 127.0.0.1 40001 typ host generation 0";
  struct Case {
    SignalPayload::IceCandidate candidate;
    bool accepted;
  };
  const Case cases[] = {
      {{line, "0", 0}, true},
      {{"", std::nullopt, std::nullopt}, true},
      {{std::string(kMaxRemoteCandidateBytes, 'c'), std::nullopt, 0}, true},
      {{std::string(kMaxRemoteCandidateBytes + 1, 'c'), std::nullopt, 0}, false},
      {{std::string(kMaxRemoteCandidateBytes - 1, 'c'), "mm", 0}, false},
  };
  for (const auto& c : cases) {
    auto st = check_remote_candidate(c.candidate);
    EXPECT_EQ(st.has_value(), c.accepted) << c.candidate.candidate.size();
    if (!c.accepted) {
      EXPECT_EQ(st.error().display(), "candidato remoto demasiado largo: 1025 bytes (máximo 1024)");
    }
  }
}

}  // namespace
}  // namespace tarvo
