// Fuzz target: VideoMsg, the `video` channel's tiles, H.264 chunks and cursors.
#include "proto/video_msg.h"
#include "tests/fuzz/fuzz_support.h"

TARVO_FUZZ_BINARY_ROUND_TRIP(decode_video_msg, encode_video_msg, video_msg_size)
