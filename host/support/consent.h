#pragma once
// The record of the user's acceptance of the terms: consent.txt in the
// support data folder, holding the terms version, a line feed and the
// acceptance time in Unix seconds (no line end after it).
//
// Later starts skip the consent screen while the stored version is the
// current one, and every registration reports the stored record to the
// server whatever its version.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/messages.h"

namespace tarvo {

// The version of the terms this build shows and records.
inline constexpr std::string_view kTermsVersion = "2026-08-20";
inline constexpr std::string_view kConsentFileName = "consent.txt";

// The file's bytes for an acceptance at `unix_secs`.
std::string consent_file_text(uint64_t unix_secs);

// Reads a record from the file's bytes: none for an empty file; a malformed
// or missing time reads as 0.
std::optional<Consent> parse_consent(std::string_view bytes);

// Records an acceptance now. The file is replaced as a whole (temporary file
// and rename, owner-only), so a crash leaves the old record or the new one,
// never a cut one. Failures are ignored: the next start asks again.
void write_consent();

// The stored record, or none without a data folder or a readable file.
std::optional<Consent> read_consent();

// A record exists and holds exactly the current terms version.
bool consent_is_current(const std::optional<Consent>& consent);
bool consent_is_current();

}  // namespace tarvo
