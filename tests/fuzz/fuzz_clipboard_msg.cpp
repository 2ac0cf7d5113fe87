// Fuzz target: ClipboardMsg, the `clipboard` channel's texts and image chunks.
#include "proto/clipboard_msg.h"
#include "tests/fuzz/fuzz_support.h"

TARVO_FUZZ_BINARY_ROUND_TRIP(decode_clipboard_msg, encode_clipboard_msg, clipboard_msg_size)
