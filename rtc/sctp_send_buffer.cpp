// The SCTP layer the peer connections use, with a small send buffer.
//
// A data channel's own buffered amount only counts what waits in the channel's
// queue, and that queue only fills once the SCTP socket's send buffer is full.
// dcsctp's buffer holds up to 2,000,000 bytes by default: on a slow link the
// picture falls seconds behind while the channel reports nothing queued, and
// back-pressure that reads the figure never engages. With the socket's buffer
// kept small, everything beyond it waits in the channel's queue, where the
// buffered amount sees it.
#include "rtc/sctp_send_buffer.h"

#include "media/sctp/dcsctp_transport.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "rtc/internal.h"
#include "system_wrappers/include/clock.h"

namespace tarvo::rtc::internal {
namespace {

class SmallBufferSocketFactory final : public ::dcsctp::DcSctpSocketFactory {
 public:
  std::unique_ptr<::dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                          ::dcsctp::DcSctpSocketCallbacks& callbacks,
                                                          std::unique_ptr<::dcsctp::PacketObserver> observer,
                                                          const ::dcsctp::DcSctpOptions& options) override {
    auto small = options;
    small.max_send_buffer_size = kSctpSendBuffer;
    // The channels refill the socket when it reports its buffer low; at half
    // the buffer the other half is still going out meanwhile.
    small.total_buffered_amount_low_threshold = kSctpSendBuffer / 2;
    return ::dcsctp::DcSctpSocketFactory::Create(log_prefix, callbacks, std::move(observer), small);
  }
};

class SmallBufferTransportFactory final : public ::webrtc::SctpTransportFactoryInterface {
 public:
  explicit SmallBufferTransportFactory(::rtc::Thread* network) : network_(network) {}

  std::unique_ptr<::cricket::SctpTransportInternal> CreateSctpTransport(
      ::rtc::PacketTransportInternal* transport) override {
    return std::make_unique<::webrtc::DcSctpTransport>(network_, transport, ::webrtc::Clock::GetRealTimeClock(),
                                                       std::make_unique<SmallBufferSocketFactory>());
  }

 private:
  ::rtc::Thread* network_;
};

}  // namespace

std::unique_ptr<::webrtc::SctpTransportFactoryInterface> make_sctp_transport_factory(::rtc::Thread* network) {
  return std::make_unique<SmallBufferTransportFactory>(network);
}

}  // namespace tarvo::rtc::internal
