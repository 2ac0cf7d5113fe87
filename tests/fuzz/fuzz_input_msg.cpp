// Fuzz target: InputMsg, the `control` channel's pointer and keyboard events.
#include "proto/input_msg.h"
#include "tests/fuzz/fuzz_support.h"

TARVO_FUZZ_BINARY_ROUND_TRIP(decode_input_msg, encode_input_msg, input_msg_size)
