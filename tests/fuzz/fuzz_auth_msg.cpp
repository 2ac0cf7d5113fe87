// Fuzz target: AuthMsg, the `auth` channel's SRP exchange and binding.
#include "core/viewer_auth.h"
#include "tests/fuzz/fuzz_support.h"

TARVO_FUZZ_BINARY_ROUND_TRIP(decode_auth_msg, encode_auth_msg, auth_msg_size)
