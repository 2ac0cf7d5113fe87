#pragma once
// Shared between the rtc/*.cpp files; never included outside rtc/ and its tests.
#include <cstddef>
#include <string_view>

namespace tarvo::rtc::internal {

// Routes the stack's log records into our logger while at least one factory
// lives; the first call also lowers the stack's standard-error output to
// warnings. Balanced calls, any thread (never from a stack log callback).
void acquire_log_bridge();
void release_log_bridge();

// Whether the stack's records are being handed to our logger now. The stack
// formats every record while they are, so they are only when the log filter
// asks for some record of the stack.
bool log_bridge_streaming();

// The log target of a stack record from the given source file name (the
// stack reports base names only): "webrtc::p2p" for the ICE layer's files,
// "webrtc" for the rest.
std::string_view log_target_for_file(std::string_view file);

// What the stack will accept on a data channel given the peer's description:
// its announced a=max-message-size, capped at our own 262144; 0 means "no
// limit" (ours applies); a data section without the attribute means 64 KiB.
size_t send_limit_for_remote_sdp(std::string_view sdp);

// Each channel's share of the SCTP socket's send buffer (dcsctp's own
// buffer is 2,000,000 bytes for the whole socket). What does not fit waits in
// the data channel's queue, so a channel's buffered amount misses at most
// this much and the message that went in last. Measured on loopback, 16 KiB
// carries as much as the default does (about 200 Mbit/s of 16 KiB or 256 KiB
// messages).
inline constexpr size_t kSctpSendBuffer = 16384;

}  // namespace tarvo::rtc::internal
