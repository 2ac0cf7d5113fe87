/*
 * Turns a comma-separated text into encoder switches, one word at a time over defaults, and keeps
 * the result parsed from the environment for the whole process.
 */
#include <charconv>
#include <string_view>

#include "base/env.h"
#include "platform/encoder_transform.h"

namespace tarvo {
namespace {

uint32_t number_after(std::string_view word, std::string_view prefix) {
  uint32_t n = 0;
  const std::string_view digits = word.substr(prefix.size());
  // Without leading digits, or when the number overflows 32 bits, n stays 0; text after the digits
  // is ignored, so "12x" gives 12.
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

void apply_word(EncoderSwitches& s, std::string_view w) {
  // Words must match exactly, blanks included. A repeated numeric word overwrites the earlier
  // value: "retraso=2,retraso=5" leaves 5.
  if (w == "none") s.no_encoder = true;
  else if (w == "sin-biblioteca") s.no_library = true;
  else if (w == "nulos") s.null_activators = true;
  else if (w == "sin-codecapi") s.no_codec_api = true;
  else if (w == "bitrate-fijo") s.fixed_bitrate = true;
  else if (w == "sin-entrada") s.never_needs_input = true;
  else if (w.starts_with("retraso=")) s.output_lag_frames = number_after(w, "retraso=");
  else if (w.starts_with("demora=")) s.output_delay = std::chrono::milliseconds(number_after(w, "demora="));
  else if (w.starts_with("falla=")) s.fail_input_at = number_after(w, "falla=");
}

}  // namespace

EncoderSwitches parse_encoder_switches(const std::string& text) {
  EncoderSwitches s;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    apply_word(s, rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return s;
}

const EncoderSwitches& process_encoder_switches() {
  // Initialised on the first call, even with several threads; later changes to the variable have
  // no effect.
  static const EncoderSwitches switches = parse_encoder_switches(env_var("TARVO_ENCODER_SWITCHES").value_or(""));
  return switches;
}

}  // namespace tarvo
