// Fuzz target: the `chat` channel's one text per message.
#include "proto/binary.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvo {
namespace {
size_t chat_text_size(const std::string& text) { return encode_chat_text(text).size(); }
}  // namespace
}  // namespace tarvo

TARVO_FUZZ_BINARY_ROUND_TRIP(decode_chat_text, encode_chat_text, chat_text_size)
