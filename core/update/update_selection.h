#pragma once
// Which signed update announcement, if any, applies to the running program.
//
// Every token is verified with the update key; an acceptable one is for this
// product, applicable to the running version, downloads over HTTPS, is at
// most 200 MiB and names a 64-character hash. The newest version wins; among
// equal versions the later one in the list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/token.h"

namespace tarvo {

inline constexpr uint64_t kMaxUpdateSize = 209715200;  // 200 MiB

// True when version text `a` is strictly newer than `b`: leading 'v's are
// skipped, dot-separated parts compare by their leading decimal digits (a
// part without them, or beyond 2^64 - 1, counts as 0), missing parts as 0.
bool version_is_newer(std::string_view a, std::string_view b);

// A newer version always applies. The running version applies only when its
// published hash is known to differ from the running executable's (compared
// without regard to ASCII case); without the running hash it never does.
bool update_is_applicable(std::string_view current_version, const std::optional<std::string>& own_sha256,
                          const UpdateClaims& claims);

// The chosen announcement, or none. A key text that does not decode gives
// none without looking at any token. Among the verified announcements of the
// running version only the most recently issued one is considered, so two
// announcements of one version with different bytes cannot make updated
// programs replace each other in turn. `now` is the clock the expiry is
// checked against.
std::optional<UpdateClaims> select_update_token(const std::vector<std::string>& tokens, std::string_view product,
                                                std::string_view current_version, std::string_view key_text,
                                                const std::optional<std::string>& own_sha256, uint64_t now);
std::optional<UpdateClaims> select_update_token(const std::vector<std::string>& tokens, std::string_view product,
                                                std::string_view current_version, std::string_view key_text,
                                                const std::optional<std::string>& own_sha256);

}  // namespace tarvo
