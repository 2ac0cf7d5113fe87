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
//
// What the socket has sent and the peer not yet acknowledged is still on its
// way too: on a link with a deep queue it is most of what the viewer waits
// for. The socket's packets are watched to count it, so that the buffered
// amount can include it, and to hold it to a window that keeps the link's
// queue from overflowing (rtc/in_flight_window.h).
#include "rtc/sctp_send_buffer.h"

#include <chrono>
#include <utility>

#include "media/sctp/dcsctp_transport.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "pc/sctp_transport.h"
#include "rtc/in_flight_window.h"
#include "rtc/internal.h"
#include "system_wrappers/include/clock.h"

namespace tarvo::rtc::internal {
namespace {

// A socket whose streams each hold at most kSctpSendBuffer bytes; a message
// always goes into a stream that holds nothing, however large. A stream that
// already has its share on the way also waits while the connection has its
// window's worth in flight; a stream with less, a ping or a chat line, never
// waits for the picture. Everything else is the socket's own.
class PerStreamCapSocket final : public ::dcsctp::DcSctpSocketInterface {
 public:
  PerStreamCapSocket(std::unique_ptr<::dcsctp::DcSctpSocketInterface> socket,
                     std::shared_ptr<const InFlightWindow> window, ::dcsctp::DcSctpSocketCallbacks& callbacks)
      : socket_(std::move(socket)), window_(std::move(window)), callbacks_(callbacks) {}

  ::dcsctp::SendStatus Send(::dcsctp::DcSctpMessage message, const ::dcsctp::SendOptions& options) override {
    const auto stream = message.stream_id();
    const size_t unsent = socket_->buffered_amount(stream);
    if (unsent >= kSctpSendBuffer) return ::dcsctp::SendStatus::kErrorResourceExhaustion;
    if (window_->total() + unsent >= window_->limit() &&
        window_->of_stream(stream.value()) + unsent >= kSctpSendBuffer) {
      held_ = true;
      return ::dcsctp::SendStatus::kErrorResourceExhaustion;
    }
    return socket_->Send(std::move(message), options);
  }

  // Only an acknowledgement opens the window of a stream that was held. The
  // stack hears of it as of a socket buffer gone low, its signal to refill.
  void ReceivePacket(::rtc::ArrayView<const uint8_t> data) override {
    socket_->ReceivePacket(data);
    if (held_ && window_->total() < window_->limit()) {
      held_ = false;
      callbacks_.OnTotalBufferedAmountLow();
    }
  }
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
  // Deprecated in the interface, but the stack may still ask it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ::dcsctp::SctpImplementation peer_implementation() const override { return socket_->peer_implementation(); }
#pragma GCC diagnostic pop

 private:
  const std::unique_ptr<::dcsctp::DcSctpSocketInterface> socket_;
  const std::shared_ptr<const InFlightWindow> window_;
  ::dcsctp::DcSctpSocketCallbacks& callbacks_;
  bool held_ = false;
};

// Chunk layouts of RFC 4960 (DATA, SACK) and RFC 8260 (I-DATA).
constexpr size_t kCommonHeader = 12;
constexpr uint8_t kData = 0, kSack = 3, kIData = 64;
constexpr size_t kDataHeader = 16, kIDataHeader = 20, kSackFixed = 16;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Calls `each(type, chunk, length)` for every whole chunk of a packet.
template <class F>
void for_each_chunk(::rtc::ArrayView<const uint8_t> packet, F each) {
  size_t at = kCommonHeader;
  while (at + 4 <= packet.size()) {
    const size_t length = be16(packet.data() + at + 2);
    if (length < 4 || at + length > packet.size()) return;
    each(packet[at], packet.data() + at, length);
    at += (length + 3) & ~size_t{3};
  }
}

// Follows the DATA chunks the socket sends and the SACKs that come back into
// the window, and publishes what is in flight. TSNs are unwrapped against the
// highest one sent.
class InFlightObserver final : public ::dcsctp::PacketObserver {
 public:
  InFlightObserver(std::shared_ptr<InFlightWindow> window, std::shared_ptr<SctpInFlight> figure,
                   std::unique_ptr<::dcsctp::PacketObserver> next)
      : window_(std::move(window)), figure_(std::move(figure)), next_(std::move(next)) {}

  void OnSentPacket(::dcsctp::TimeMs now, ::rtc::ArrayView<const uint8_t> packet) override {
    if (next_) next_->OnSentPacket(now, packet);
    const auto at = std::chrono::steady_clock::now();
    for_each_chunk(packet, [&](uint8_t type, const uint8_t* chunk, size_t length) {
      const size_t header = type == kData ? kDataHeader : type == kIData ? kIDataHeader : 0;
      if (header == 0 || length < header) return;
      const int64_t tsn = unwrap(be32(chunk + 4));
      if (tsn <= highest_sent_) {
        window_->resent(tsn);
        return;
      }
      highest_sent_ = tsn;
      window_->sent(tsn, be16(chunk + 8), length - header, at);
    });
    figure_->store(window_->total());
  }

  void OnReceivedPacket(::dcsctp::TimeMs now, ::rtc::ArrayView<const uint8_t> packet) override {
    if (next_) next_->OnReceivedPacket(now, packet);
    const auto at = std::chrono::steady_clock::now();
    for_each_chunk(packet, [&](uint8_t type, const uint8_t* chunk, size_t length) {
      // Only the cumulative point counts: what arrived beyond a loss is no
      // use to the viewer until the loss is made good, the messages being in
      // order.
      if (type == kSack && length >= kSackFixed && highest_sent_ >= 0) {
        window_->acknowledged_up_to(unwrap(be32(chunk + 4)), at);
      }
    });
    figure_->store(window_->total());
  }

 private:
  int64_t unwrap(uint32_t tsn) const {
    if (highest_sent_ < 0) return tsn;
    return highest_sent_ + static_cast<int32_t>(tsn - static_cast<uint32_t>(highest_sent_));
  }

  const std::shared_ptr<InFlightWindow> window_;
  const std::shared_ptr<SctpInFlight> figure_;
  const std::unique_ptr<::dcsctp::PacketObserver> next_;
  int64_t highest_sent_ = -1;
};

class SmallBufferSocketFactory final : public ::dcsctp::DcSctpSocketFactory {
 public:
  explicit SmallBufferSocketFactory(std::shared_ptr<SctpInFlight> in_flight) : in_flight_(std::move(in_flight)) {}

  std::unique_ptr<::dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                          ::dcsctp::DcSctpSocketCallbacks& callbacks,
                                                          std::unique_ptr<::dcsctp::PacketObserver> observer,
                                                          const ::dcsctp::DcSctpOptions& options) override {
    auto small = options;
    // The channels refill the socket when it reports its buffer low; at half
    // a stream's share the other half is still going out meanwhile. The
    // socket-wide limit stays the stack's: the streams' caps come first.
    small.total_buffered_amount_low_threshold = kSctpSendBuffer / 2;
    auto window = std::make_shared<InFlightWindow>();
    auto watched = std::make_unique<InFlightObserver>(window, in_flight_, std::move(observer));
    return std::make_unique<PerStreamCapSocket>(
        ::dcsctp::DcSctpSocketFactory::Create(log_prefix, callbacks, std::move(watched), small), window, callbacks);
  }

 private:
  const std::shared_ptr<SctpInFlight> in_flight_;
};

// The stack's transport, with the figure its socket keeps.
class CountingTransport final : public ::webrtc::DcSctpTransport {
 public:
  CountingTransport(::rtc::Thread* network, ::rtc::PacketTransportInternal* transport,
                    std::shared_ptr<SctpInFlight> in_flight)
      : ::webrtc::DcSctpTransport(network, transport, ::webrtc::Clock::GetRealTimeClock(),
                                  std::make_unique<SmallBufferSocketFactory>(in_flight)),
        in_flight(std::move(in_flight)) {}

  const std::shared_ptr<SctpInFlight> in_flight;
};

class SmallBufferTransportFactory final : public ::webrtc::SctpTransportFactoryInterface {
 public:
  explicit SmallBufferTransportFactory(::rtc::Thread* network) : network_(network) {}

  std::unique_ptr<::cricket::SctpTransportInternal> CreateSctpTransport(
      ::rtc::PacketTransportInternal* transport) override {
    return std::make_unique<CountingTransport>(network_, transport, std::make_shared<SctpInFlight>(0));
  }

 private:
  ::rtc::Thread* network_;
};

}  // namespace

std::shared_ptr<const SctpInFlight> sctp_in_flight(::webrtc::SctpTransportInterface* transport) {
  if (transport == nullptr) return nullptr;
  // The connection's transport is the stack's SctpTransport around the one
  // our factory made. internal() is the network thread's, but the pointer is
  // set when the transport is made and never changes.
  auto* inner = static_cast<::webrtc::SctpTransport*>(transport)->internal();
  if (inner == nullptr) return nullptr;
  return static_cast<CountingTransport*>(inner)->in_flight;
}

std::unique_ptr<::webrtc::SctpTransportFactoryInterface> make_sctp_transport_factory(::rtc::Thread* network) {
  return std::make_unique<SmallBufferTransportFactory>(network);
}

}  // namespace tarvo::rtc::internal
