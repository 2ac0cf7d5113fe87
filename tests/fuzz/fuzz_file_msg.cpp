// Fuzz target: FileMsg, what a viewer sends on `files` (and the host sends back).
#include "proto/file_msg.h"
#include "tests/fuzz/fuzz_support.h"

TARVO_FUZZ_BINARY_ROUND_TRIP(decode_file_msg, encode_file_msg, file_msg_size)
