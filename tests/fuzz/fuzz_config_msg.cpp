// Fuzz target: ConfigMsg, the `config` channel's settings, keep-alive and power messages.
#include "proto/config_msg.h"
#include "tests/fuzz/fuzz_support.h"

TARVO_FUZZ_BINARY_ROUND_TRIP(decode_config_msg, encode_config_msg, config_msg_size)
