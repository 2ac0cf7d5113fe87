#pragma once
// The SCTP layer of our factories; rtc/*.cpp only (it names stack types).
#include <atomic>
#include <cstdint>
#include <memory>

#include "api/sctp_transport_interface.h"
#include "api/transport/sctp_transport_factory_interface.h"
#include "rtc_base/thread.h"

namespace tarvo::rtc::internal {

// dcsctp with its send buffer capped at kSctpSendBuffer per stream
// (rtc/internal.h) and what it keeps in flight held to a window
// (rtc/in_flight_window.h).
// Its transports run on `network`.
std::unique_ptr<::webrtc::SctpTransportFactoryInterface> make_sctp_transport_factory(::rtc::Thread* network);

// The user bytes a connection's SCTP socket has sent and its peer has not yet
// acknowledged: the link's share of what is still to arrive. Written on the
// network thread, read anywhere.
using SctpInFlight = std::atomic<uint64_t>;

// The figure of a connection's SCTP transport; null before the transport
// exists. Every transport of our factories has one. Signalling thread.
std::shared_ptr<const SctpInFlight> sctp_in_flight(::webrtc::SctpTransportInterface* transport);

}  // namespace tarvo::rtc::internal
