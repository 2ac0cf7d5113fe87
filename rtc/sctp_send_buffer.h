#pragma once
// The SCTP layer of our factories; rtc/*.cpp only (it names stack types).
#include <memory>

#include "api/transport/sctp_transport_factory_interface.h"
#include "rtc_base/thread.h"

namespace tarvo::rtc::internal {

// dcsctp with its send buffer capped at kSctpSendBuffer (rtc/internal.h).
// Its transports run on `network`.
std::unique_ptr<::webrtc::SctpTransportFactoryInterface> make_sctp_transport_factory(::rtc::Thread* network);

}  // namespace tarvo::rtc::internal
