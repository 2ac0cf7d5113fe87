// The SCTP layer the peer connections use, with a small send buffer.
//
// A data channel's own buffered amount only counts what waits in the channel's
// queue, and that queue only fills once the SCTP socket's send buffer is full.
// dcsctp's buffer holds up to 2,000,000 bytes by default: on a slow link the
// picture falls seconds behind while the channel reports nothing queued, and
// back-pressure that reads the figure never engages. With the socket's buffer
// kept small, everything beyond it waits in the channel's queue, where the
// buffered amount sees it.
//
// The cap is per stream, not for the socket as a whole. Once a message does
// not fit, the stack queues it in its channel, and when the socket has room
// again the channels refill it in the order they were made: a socket-wide cap
// would let the picture's channel take all of it each time, and a chat line
// or a pong behind it would wait for the whole picture to leave. With a cap
// per stream each channel keeps its own share in the socket, whose scheduler
// takes the streams in turn.
#include "rtc/sctp_send_buffer.h"

#include "media/sctp/dcsctp_transport.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "rtc/internal.h"
#include "system_wrappers/include/clock.h"

namespace tarvo::rtc::internal {
namespace {

// A socket whose streams each hold at most kSctpSendBuffer bytes; a message
// always goes into a stream that holds nothing, however large. Everything
// else is the socket's own.
class PerStreamCapSocket final : public ::dcsctp::DcSctpSocketInterface {
 public:
  explicit PerStreamCapSocket(std::unique_ptr<::dcsctp::DcSctpSocketInterface> socket) : socket_(std::move(socket)) {}

  ::dcsctp::SendStatus Send(::dcsctp::DcSctpMessage message, const ::dcsctp::SendOptions& options) override {
    if (socket_->buffered_amount(message.stream_id()) >= kSctpSendBuffer) {
      return ::dcsctp::SendStatus::kErrorResourceExhaustion;
    }
    return socket_->Send(std::move(message), options);
  }

  void ReceivePacket(::rtc::ArrayView<const uint8_t> data) override { socket_->ReceivePacket(data); }
  void HandleTimeout(::dcsctp::TimeoutID id) override { socket_->HandleTimeout(id); }
  void Connect() override { socket_->Connect(); }
  void RestoreFromState(const ::dcsctp::DcSctpSocketHandoverState& state) override {
    socket_->RestoreFromState(state);
  }
  void Shutdown() override { socket_->Shutdown(); }
  void Close() override { socket_->Close(); }
  ::dcsctp::SocketState state() const override { return socket_->state(); }
  const ::dcsctp::DcSctpOptions& options() const override { return socket_->options(); }
  void SetMaxMessageSize(size_t size) override { socket_->SetMaxMessageSize(size); }
  void SetStreamPriority(::dcsctp::StreamID id, ::dcsctp::StreamPriority priority) override {
    socket_->SetStreamPriority(id, priority);
  }
  ::dcsctp::StreamPriority GetStreamPriority(::dcsctp::StreamID id) const override {
    return socket_->GetStreamPriority(id);
  }
  ::dcsctp::ResetStreamsStatus ResetStreams(::rtc::ArrayView<const ::dcsctp::StreamID> streams) override {
    return socket_->ResetStreams(streams);
  }
  size_t buffered_amount(::dcsctp::StreamID id) const override { return socket_->buffered_amount(id); }
  size_t buffered_amount_low_threshold(::dcsctp::StreamID id) const override {
    return socket_->buffered_amount_low_threshold(id);
  }
  void SetBufferedAmountLowThreshold(::dcsctp::StreamID id, size_t bytes) override {
    socket_->SetBufferedAmountLowThreshold(id, bytes);
  }
  absl::optional<::dcsctp::Metrics> GetMetrics() const override { return socket_->GetMetrics(); }
  ::dcsctp::HandoverReadinessStatus GetHandoverReadiness() const override {
    return socket_->GetHandoverReadiness();
  }
  absl::optional<::dcsctp::DcSctpSocketHandoverState> GetHandoverStateAndClose() override {
    return socket_->GetHandoverStateAndClose();
  }
  ::dcsctp::SctpImplementation peer_implementation() const override { return socket_->peer_implementation(); }

 private:
  const std::unique_ptr<::dcsctp::DcSctpSocketInterface> socket_;
};

class SmallBufferSocketFactory final : public ::dcsctp::DcSctpSocketFactory {
 public:
  std::unique_ptr<::dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                          ::dcsctp::DcSctpSocketCallbacks& callbacks,
                                                          std::unique_ptr<::dcsctp::PacketObserver> observer,
                                                          const ::dcsctp::DcSctpOptions& options) override {
    auto small = options;
    // The channels refill the socket when it reports its buffer low; at half
    // a stream's share the other half is still going out meanwhile. The
    // socket-wide limit stays the stack's: the streams' caps come first.
    small.total_buffered_amount_low_threshold = kSctpSendBuffer / 2;
    return std::make_unique<PerStreamCapSocket>(
        ::dcsctp::DcSctpSocketFactory::Create(log_prefix, callbacks, std::move(observer), small));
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
