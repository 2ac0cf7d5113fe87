/*
 * A session runs in four phases: connect and authenticate, receive the whole screen, move the
 * pointer, time the pings. Each starts only if the one before succeeded, and each fills its part
 * of one shared set of figures. Video messages are taken in only while a phase polls for them;
 * that updates the picture and the figures, which the waiting conditions then inspect. The viewer
 * is closed after the last phase that ran, whether it succeeded or not.
 */
#include "tools/session_demo/viewer_session.h"

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "proto/config_msg.h"
#include "proto/input_msg.h"
#include "proto/video_msg.h"
#include "rtc/rtc.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/eventually.h"

namespace tarvo::demo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;
using test::TestViewer;

// Goes both into the host's token and into the viewer, so the two name the same session.
constexpr const char* kSession = "s-demo";
constexpr float kPointerX = 0.3f;
constexpr float kPointerY = 0.6f;
constexpr int kRoundTrips = 5;

// Takes in the video channel's messages as they arrive, in order.
class VideoReader {
 public:
  VideoReader(const TestViewer& viewer, ReceivedPicture& picture, SessionFigures& figures)
      : viewer_(viewer), picture_(picture), figures_(figures) {}

  // Everything that arrived since the last call.
  Status take_new() {
    // taken_ counts from the start of this list, so earlier messages must keep their places in it.
    // After an error it still points at the failing message, and another call would take that one
    // again.
    const auto msgs = viewer_.messages("video");
    for (; taken_ < msgs.size(); ++taken_) {
      if (auto s = take(msgs[taken_].data); !s) return s;
    }
    return ok();
  }
  bool any_tile() const { return figures_.tiles > 0; }

 private:
  Status take(const Bytes& data) {
    // Counted before decoding, so messages that are neither tiles nor cursor reports add to the
    // total too.
    figures_.video_bytes += data.size();
    auto msg = decode_video_msg(data);
    if (!msg) return fail(Error("mensaje de vídeo ilegible").caused_by(msg.error().display()));
    if (const auto* tile = msg->get_if<VideoMsg::Tile>()) {
      ++figures_.tiles;
      figures_.jpeg_bytes += tile->jpeg.size();
      // Tiles of one frame share a number, and the set keeps each once: tiles numbered 7, 7 and 8
      // make 3 tiles and 2 frames.
      seqs_.insert(tile->seq);
      figures_.frames = seqs_.size();
      return picture_.paint(*tile);
    }
    if (const auto* cursor = msg->get_if<VideoMsg::Cursor>()) {
      // The report places the pointer image's corner; the pointer is its hot spot.
      if (cursor->shape) hot_spot_ = {cursor->shape->hot_x, cursor->shape->hot_y};
      // A report without a shape reuses the last hot spot: corner (303, 380) with hot spot (4, 4)
      // puts the pointer at (307, 384).
      figures_.pointer_in_video = std::make_pair(cursor->x + hot_spot_.first, cursor->y + hot_spot_.second);
    }
    return ok();
  }

  const TestViewer& viewer_;
  ReceivedPicture& picture_;
  SessionFigures& figures_;
  size_t taken_ = 0;
  std::set<uint32_t> seqs_;
  std::pair<int, int> hot_spot_{0, 0};
};

// Polls the video channel until `done` holds; false after `limit` or on a
// message that cannot be taken (then `error` says why).
bool read_until(VideoReader& reader, const std::function<bool()>& done, std::chrono::milliseconds limit,
                Status& error) {
  // `error` must come in as ok. A failed message ends the wait at once by making the condition
  // true, and the final `&& error` turns that into false. A false result with `error` still ok
  // therefore means the time ran out.
  return eventually(
      [&] {
        if (error) error = reader.take_new();
        return !error || done();
      },
      limit) && error;
}

// When the viewer asked for the session and when it was authenticated.
struct Timeline {
  Clock::time_point requested;
  Clock::time_point bound;
};

std::chrono::milliseconds between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

Status connect(TestViewer& viewer, LocalHost& host, SessionFigures& f, Timeline& t) {
  // Read before connecting, so the figures counted from the request include setting up the
  // connection.
  t.requested = Clock::now();
  if (auto s = viewer.connect(host.token(kSession)); !s) return s;
  if (!eventually([&] { return viewer.all_open(); })) {
    return fail(fmt::format("los canales no se abrieron (conexión {})", rtc::peer_state_name(viewer.peer_state())));
  }
  if (!viewer.wait_auth(test::AuthStage::Bound)) {
    return fail(fmt::format("la autenticación no terminó: {}", test::auth_stage_name(viewer.auth_stage())));
  }
  t.bound = Clock::now();
  f.until_bound = between(t.requested, t.bound);
  return ok();
}

Status receive_picture(VideoReader& reader, ReceivedPicture& picture, SessionFigures& f, const Timeline& t) {
  Status error;
  if (!read_until(reader, [&] { return reader.any_tile(); }, 20s, error)) {
    // An ok `error` here is a timeout, which needs a message of its own; otherwise the reader's
    // error is passed on unchanged.
    return error ? fail("no llegó ningún fotograma por el canal de vídeo") : error;
  }
  // Taken when the poll notices the tile, so the wait between polls is part of the figure.
  const auto first = Clock::now();
  f.first_frame_after_request = between(t.requested, first);
  f.first_frame_after_bound = between(t.bound, first);
  if (!read_until(reader, [&] { return picture.complete(); }, 20s, error)) {
    return error ? fail("la pantalla no llegó entera: faltan teselas") : error;
  }
  f.whole_picture_after_bound = between(t.bound, Clock::now());
  return ok();
}

// One pixel of slack on each axis: (308, 383) matches (307, 384), but (309, 384) does not. A
// position never reported does not match.
bool near(const std::optional<std::pair<int, int>>& p, std::pair<int, int> want) {
  return p && std::abs(p->first - want.first) <= 1 && std::abs(p->second - want.second) <= 1;
}

Status move_pointer(TestViewer& viewer, VideoReader& reader, const ReceivedPicture& picture, SessionFigures& f) {
  const auto& bmp = picture.bitmap();
  // The message carries fractions of the screen, so the expected pixel comes from the received
  // picture's size: 1024x640 gives (307, 384). The picture must have been received first.
  f.pointer_sent = {static_cast<int>(std::lround(kPointerX * static_cast<float>(bmp.width))),
                    static_cast<int>(std::lround(kPointerY * static_cast<float>(bmp.height)))};
  if (!viewer.send_input(InputMsg::MouseMove{kPointerX, kPointerY})) {
    return fail("no se pudo enviar el movimiento del puntero");
  }
  // The result is ignored on purpose: a pointer that does not arrive is no error here. The last
  // position seen stays in the figures for pointer_arrived() to judge.
  eventually([&] {
    f.pointer_on_screen = test::x_pointer_position();
    return near(f.pointer_on_screen, f.pointer_sent);
  }, 5s);
  // The video thread reports the pointer where it finds it at its next tick.
  Status error;
  // Here too a timeout leaves `error` ok; only a video message that cannot be taken fails the
  // step.
  read_until(reader, [&] { return near(f.pointer_in_video, f.pointer_sent); }, 5s, error);
  return error;
}

Status measure_round_trips(TestViewer& viewer, SessionFigures& f) {
  for (uint32_t i = 0; i < kRoundTrips; ++i) {
    // Each ping has its own value, because the search below goes through all the pongs held by the
    // viewer and an earlier answer must not match.
    const uint32_t value = 0xde000000 + i;
    const auto sent = Clock::now();
    if (!viewer.send_config(ConfigMsg::Ping{value})) return fail("no se pudo enviar el ping");
    const bool answered = eventually([&] {
      for (const auto& p : viewer.config_of<ConfigMsg::Pong>()) {
        if (p.ms == value) return true;
      }
      return false;
    });
    if (!answered) return fail("el host no contestó el ping");
    // Stops the clock once the poll has found the answer, so a sample is the round trip plus any
    // polling delay.
    f.round_trips.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent));
  }
  return ok();
}

}  // namespace

bool pointer_arrived(const SessionFigures& figures) {
  return near(figures.pointer_on_screen, figures.pointer_sent) && near(figures.pointer_in_video, figures.pointer_sent);
}

Result<SessionFigures> run_viewer_session(LocalHost& host, ReceivedPicture& picture) {
  auto factory = rtc::Factory::create();
  if (!factory) return fail(factory.error());
  SessionFigures f;
  test::ViewerOptions options;
  options.password = host.password();
  auto viewer = std::make_unique<TestViewer>(*factory, host.link(), kSession, std::move(options));
  // The reader keeps references to the viewer, the picture and the figures, so it must not be used
  // once the viewer is reset below.
  VideoReader reader(*viewer, picture, f);
  Timeline t;
  Status s = connect(*viewer, host, f, t);
  if (s) s = receive_picture(reader, picture, f, t);
  if (s) s = move_pointer(*viewer, reader, picture, f);
  if (s) s = measure_round_trips(*viewer, f);
  viewer->close();
  viewer.reset();
  // On failure the figures are dropped, but `picture` keeps whatever was painted until then.
  if (!s) return fail(s.error());
  return f;
}

}  // namespace tarvo::demo
