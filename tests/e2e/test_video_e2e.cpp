// The picture of a whole session on loopback: the host loop in this process
// captures a private X server (640 x 384: a grid of 5 x 3 tiles) and a
// WebRTC test viewer, once authenticated, receives the screen on its `video`
// channel. Run inside a private network namespace with only lo up.
//
// Congestion (frames dropped while the channel's buffer is full, then a
// whole frame) cannot be produced reliably on loopback, where the channel
// drains faster than the host captures; the unit tests drive it with a fake
// channel (tests/host/video/test_video.cpp).
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/log.h"
#include "host/app/screen_setup.h"
#include "host/session/session.h"
#include "host/session/session_state.h"
#include "host/session_base/timestamps.h"
#include "proto/config_msg.h"
#include "proto/input_msg.h"
#include "proto/video_msg.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/h264_decoder.h"

namespace tarvo {
namespace video_e2e {
// video_x11.cpp
bool fill_rect(int x, int y, unsigned w, unsigned h, unsigned long rgb);
std::vector<uint8_t> root_rgb(int& width, int& height);
void hold_display();
}  // namespace video_e2e

namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::TestViewer;
using test::x_warp_pointer;

constexpr int kScreenW = 640;
constexpr int kScreenH = 384;

// An RGB image.
struct Rgb {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> px;  // w x h x 3
  const uint8_t* at(int x, int y) const { return &px[(static_cast<size_t>(y) * w + x) * 3]; }
};

std::optional<Rgb> decode_jpeg(const Bytes& jpeg) {
  tjhandle h = tjInitDecompress();
  if (h == nullptr) return std::nullopt;
  int w = 0;
  int ht = 0;
  int sub = 0;
  int cs = 0;
  std::optional<Rgb> out;
  if (tjDecompressHeader3(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &ht, &sub, &cs) == 0) {
    Rgb img{w, ht, std::vector<uint8_t>(static_cast<size_t>(w) * ht * 3)};
    if (tjDecompress2(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), img.px.data(), w, 0, ht, TJPF_RGB,
                      0) == 0) {
      out = std::move(img);
    }
  }
  tjDestroy(h);
  return out;
}

std::vector<VideoMsg> video_messages(const TestViewer& v) {
  std::vector<VideoMsg> out;
  for (const auto& m : v.messages("video")) {
    auto d = decode_video_msg(m.data);
    EXPECT_TRUE(d.has_value()) << d.error().display();
    if (d) out.push_back(std::move(*d));
  }
  return out;
}

std::vector<VideoMsg::Tile> tiles_of(const std::vector<VideoMsg>& msgs, uint32_t after_seq = 0) {
  std::vector<VideoMsg::Tile> out;
  for (const auto& m : msgs) {
    if (auto* t = m.get_if<VideoMsg::Tile>(); t != nullptr && t->seq > after_seq) out.push_back(*t);
  }
  return out;
}

std::vector<VideoMsg::Cursor> cursors_of(const std::vector<VideoMsg>& msgs) {
  std::vector<VideoMsg::Cursor> out;
  for (const auto& m : msgs) {
    if (auto* c = m.get_if<VideoMsg::Cursor>()) out.push_back(*c);
  }
  return out;
}

uint32_t last_seq(const std::vector<VideoMsg>& msgs) {
  uint32_t seq = 0;
  for (const auto& t : tiles_of(msgs)) seq = std::max(seq, t.seq);
  return seq;
}

// Waits until the viewer's `video` channel has received nothing for `quiet`.
bool wait_quiet(const TestViewer& v, std::chrono::milliseconds quiet, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  size_t count = v.message_count("video");
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    const size_t now_count = v.message_count("video");
    if (now_count != count) {
      count = now_count;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

// Threads of this process with the given name.
int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // A thread that ends while it is listed has no name left to read (ESRCH),
    // and does not count. The stream's own read turns that into a failed
    // line; reading its buffer directly would throw.
    std::ifstream in(e.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

// A test pattern: a background and a few flat rectangles across tile borders.
void draw_pattern() {
  ASSERT_TRUE(video_e2e::fill_rect(0, 0, kScreenW, kScreenH, 0x203040));
  ASSERT_TRUE(video_e2e::fill_rect(20, 30, 200, 90, 0xE04020));
  ASSERT_TRUE(video_e2e::fill_rect(300, 100, 180, 200, 0x20C060));
  ASSERT_TRUE(video_e2e::fill_rect(500, 250, 140, 134, 0xF0F0F0));
}

// The host loop in this process, with the host's own session periods, on a
// private X server shared by the suite.
class VideoE2E : public test::HostE2ETest {
 protected:
  static void SetUpTestSuite() {
    if (start_suite_xvfb(kScreenW, kScreenH)) video_e2e::hold_display();
  }

  // The host's own periods (metrics every 5 s, keep-alive every second), on
  // the screen of the suite's X server.
  SessionOptions session_options() const override {
    SessionOptions o;
    o.screen = x11_screen_services();
    return o;
  }

  void TearDown() override {
    viewer.reset();
    test::HostE2ETest::TearDown();
    // Nothing of the sessions may still talk to the suite's X server when it
    // goes away.
    EXPECT_TRUE(eventually([] { return threads_named("tarvo-video") == 0 && threads_named("tarvo-input") == 0; }));
  }

  // A viewer with every channel open and the session authenticated.
  void connect(const std::string& session, test::ViewerOptions options = {}) {
    viewer = make_viewer(session, std::move(options));
    ASSERT_NO_FATAL_FAILURE(open_and_bind(*viewer, token(session)));
  }

  // The tiles of frame `seq` once `count` of them have arrived.
  std::vector<VideoMsg::Tile> wait_frame(uint32_t seq, size_t count) {
    std::vector<VideoMsg::Tile> frame;
    eventually([&] {
      frame.clear();
      for (const auto& t : tiles_of(video_messages(*viewer))) {
        if (t.seq == seq) frame.push_back(t);
      }
      return frame.size() >= count;
    });
    return frame;
  }

  std::unique_ptr<TestViewer> viewer;
};

TEST_F(VideoE2E, TheFirstFrameIsTheWholeScreenInTiles) {
  ASSERT_NO_FATAL_FAILURE(draw_pattern());
  x_warp_pointer(kScreenW - 1, kScreenH - 1);
  log::Capture cap;
  ASSERT_NO_FATAL_FAILURE(connect("s-video-full"));
  const auto frame = wait_frame(1, 15);
  ASSERT_EQ(frame.size(), 15u) << "tiles of the first frame";
  EXPECT_TRUE(cap.contains({"canal de video abierto — enviando pantalla"}));
  EXPECT_TRUE(cap.contains({"codec de video inicial", "codec=tiles", "forzado=false"}));

  // Put together, the tiles are the screen.
  Rgb composed{kScreenW, kScreenH, std::vector<uint8_t>(static_cast<size_t>(kScreenW) * kScreenH * 3, 0)};
  std::set<std::pair<int, int>> cells;
  for (const auto& t : frame) {
    EXPECT_EQ(t.frame_w, kScreenW);
    EXPECT_EQ(t.frame_h, kScreenH);
    EXPECT_EQ(t.x % 128, 0);
    EXPECT_EQ(t.y % 128, 0);
    EXPECT_EQ(t.w, std::min(128, kScreenW - t.x));
    EXPECT_EQ(t.h, std::min(128, kScreenH - t.y));
    cells.insert({t.x, t.y});
    auto img = decode_jpeg(t.jpeg);
    ASSERT_TRUE(img.has_value());
    ASSERT_EQ(img->w, t.w);
    ASSERT_EQ(img->h, t.h);
    for (int y = 0; y < t.h; ++y) {
      std::copy_n(img->at(0, y), t.w * 3, &composed.px[(static_cast<size_t>(t.y + y) * kScreenW + t.x) * 3]);
    }
  }
  EXPECT_EQ(cells.size(), 15u);
  int w = 0;
  int h = 0;
  const auto screen = video_e2e::root_rgb(w, h);
  ASSERT_EQ(w, kScreenW);
  ASSERT_EQ(h, kScreenH);
  ASSERT_EQ(screen.size(), composed.px.size());
  uint64_t total = 0;
  size_t far = 0;
  for (size_t i = 0; i < screen.size(); ++i) {
    const int d = std::abs(static_cast<int>(screen[i]) - static_cast<int>(composed.px[i]));
    total += static_cast<uint64_t>(d);
    if (d > 24) ++far;
  }
  EXPECT_LT(static_cast<double>(total) / static_cast<double>(screen.size()), 3.0);
  EXPECT_LT(far, screen.size() / 100) << "samples far off";
  // Inside a flat rectangle the JPEG is all but exact.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{100, 70}, {390, 200}, {570, 320}, {250, 300}}) {
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(composed.at(x, y)[ch], screen[(static_cast<size_t>(y) * kScreenW + x) * 3 + ch], 6) << x << "," << y;
    }
  }
}

TEST_F(VideoE2E, DrawingARectangleSendsOnlyTheTilesItTouches) {
  ASSERT_NO_FATAL_FAILURE(draw_pattern());
  x_warp_pointer(kScreenW - 1, kScreenH - 1);
  ASSERT_NO_FATAL_FAILURE(connect("s-video-rect"));
  ASSERT_EQ(wait_frame(1, 15).size(), 15u);
  // Past the first frame and the rolling refresh that follows a still picture.
  ASSERT_TRUE(wait_quiet(*viewer, 2500ms));
  const uint32_t before = last_seq(video_messages(*viewer));

  // Across the corner where tiles (0,0), (1,0), (0,1) and (1,1) meet.
  ASSERT_TRUE(video_e2e::fill_rect(100, 100, 60, 50, 0x0000FF));
  const std::set<std::pair<int, int>> touched = {{0, 0}, {128, 0}, {0, 128}, {128, 128}};
  ASSERT_TRUE(eventually([&] { return !tiles_of(video_messages(*viewer), before).empty(); }));
  // A second change far away, in the bottom-right tile: its tile comes on
  // the same ordered channel after every tile of the first change, so what
  // arrives before it (well before a rolling refresh could start) belongs to
  // the first.
  const std::pair<int, int> far = {512, 256};
  ASSERT_TRUE(video_e2e::fill_rect(560, 300, 30, 30, 0x123456));
  uint32_t far_seq = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : tiles_of(video_messages(*viewer), before)) {
      if (std::make_pair(int{t.x}, int{t.y}) == far) far_seq = t.seq;
    }
    return far_seq != 0;
  }));
  std::set<std::pair<int, int>> sent;
  for (const auto& t : tiles_of(video_messages(*viewer), before)) {
    if (t.seq > far_seq) continue;
    const std::pair<int, int> at = {t.x, t.y};
    if (at == far) continue;
    EXPECT_TRUE(touched.count(at)) << "tile " << t.x << "," << t.y << " of frame " << t.seq;
    sent.insert({t.x, t.y});
    if (t.x == 128 && t.y == 128) {
      auto img = decode_jpeg(t.jpeg);
      ASSERT_TRUE(img.has_value());
      const uint8_t* p = img->at(10, 10);  // (138, 138) lies in the rectangle
      EXPECT_NEAR(p[0], 0, 8);
      EXPECT_NEAR(p[1], 0, 8);
      EXPECT_NEAR(p[2], 255, 8);
    }
  }
  EXPECT_EQ(sent, touched);
}

TEST_F(VideoE2E, ThePointerArrivesAsCursorMessages) {
  ASSERT_NO_FATAL_FAILURE(draw_pattern());
  ASSERT_NO_FATAL_FAILURE(connect("s-video-pointer"));
  ASSERT_TRUE(eventually([&] { return !cursors_of(video_messages(*viewer)).empty(); }));
  const auto first = cursors_of(video_messages(*viewer)).front();
  ASSERT_TRUE(first.shape.has_value()) << "the stream's first pointer report carries the shape";
  EXPECT_GT(first.shape->w, 0);
  EXPECT_EQ(first.shape->pixels.size(), static_cast<size_t>(first.shape->w) * first.shape->h * 4);
  const CursorShape shape = *first.shape;

  x_warp_pointer(300, 200);
  ASSERT_TRUE(eventually([&] {
    const auto all = cursors_of(video_messages(*viewer));
    const auto& c = all.back();
    return c.visible && c.x + shape.hot_x == 300 && c.y + shape.hot_y == 200;
  })) << "pointer at " << cursors_of(video_messages(*viewer)).back().x << ","
      << cursors_of(video_messages(*viewer)).back().y;
  const auto all = cursors_of(video_messages(*viewer));
  EXPECT_EQ(all.back().scale, 100);
  // A move alone does not send the shape again.
  size_t shapes = 0;
  for (const auto& c : all) shapes += c.shape.has_value() ? 1 : 0;
  EXPECT_EQ(shapes, 1u);
}

TEST_F(VideoE2E, AQualityPresetRescalesThePicture) {
  ASSERT_NO_FATAL_FAILURE(draw_pattern());
  ASSERT_NO_FATAL_FAILURE(connect("s-video-fast"));
  ASSERT_EQ(wait_frame(1, 15).size(), 15u);
  ASSERT_TRUE(viewer->send_config(ConfigMsg::SetQuality{QualityPreset::Fast}));
  // 66 %: 422 x 253, a grid of 4 x 2 sent whole.
  std::vector<VideoMsg::Tile> scaled;
  ASSERT_TRUE(eventually([&] {
    std::map<uint32_t, std::vector<VideoMsg::Tile>> by_seq;
    for (const auto& t : tiles_of(video_messages(*viewer))) {
      if (t.frame_w == 422 && t.frame_h == 253) by_seq[t.seq].push_back(t);
    }
    for (auto& [seq, tiles] : by_seq) {
      if (tiles.size() == 8) {
        scaled = tiles;
        return true;
      }
    }
    return false;
  }));
  for (const auto& t : scaled) {
    auto img = decode_jpeg(t.jpeg);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->w, t.w);
    EXPECT_EQ(img->h, t.h);
  }
}

// Two monitors side by side, the right one primary. After the viewer has
// picked the left one and then gone back to no choice (-1), its picture is
// the primary monitor again, and a click at the picture's centre lands at
// that monitor's centre: video and input agree on the monitor.
TEST_F(VideoE2E, TheViewersPictureAndItsPointerAgreeOnTheMonitor) {
  constexpr unsigned long kLeftRgb = 0xE02020;
  constexpr unsigned long kRightRgb = 0x2020E0;
  ASSERT_TRUE(xvfb().add_monitor("E2E-VI-IZQ", 0, 0, kScreenW / 2, kScreenH, false, true));
  ASSERT_TRUE(xvfb().add_monitor("E2E-VI-DER", kScreenW / 2, 0, kScreenW / 2, kScreenH, true));
  struct Cleanup {
    ~Cleanup() {
      (void)xvfb().remove_monitor("E2E-VI-IZQ");
      (void)xvfb().remove_monitor("E2E-VI-DER");
    }
  } cleanup;
  ASSERT_TRUE(video_e2e::fill_rect(0, 0, kScreenW / 2, kScreenH, kLeftRgb));
  ASSERT_TRUE(video_e2e::fill_rect(kScreenW / 2, 0, kScreenW / 2, kScreenH, kRightRgb));
  ASSERT_NO_FATAL_FAILURE(connect("s-video-monitor"));
  const std::optional<uint32_t> left = monitor_index(*viewer, "E2E-VI-IZQ");
  ASSERT_TRUE(left) << "the host's monitor list lacks the left monitor";

  // Whether the picture's top-left tile, in a frame after `after_seq`, has
  // the colour; the frame's number goes to `seq`.
  auto picture_is = [&](unsigned long rgb, uint32_t after_seq, uint32_t& seq) {
    for (const auto& t : tiles_of(video_messages(*viewer), after_seq)) {
      if (t.x != 0 || t.y != 0) continue;
      auto img = decode_jpeg(t.jpeg);
      if (!img) continue;
      const uint8_t* p = img->at(img->w / 2, img->h / 2);
      const int want[3] = {static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xff),
                           static_cast<int>(rgb & 0xff)};
      if (std::abs(p[0] - want[0]) < 24 && std::abs(p[1] - want[1]) < 24 && std::abs(p[2] - want[2]) < 24) {
        seq = t.seq;
        return true;
      }
    }
    return false;
  };
  uint32_t seq = 0;
  ASSERT_TRUE(eventually([&] { return picture_is(kRightRgb, 0, seq); })) << "the primary monitor first";
  ASSERT_TRUE(viewer->send_config(ConfigMsg::SelectMonitor{*left}));
  ASSERT_TRUE(eventually([&] { return picture_is(kLeftRgb, seq, seq); })) << "the left monitor once picked";
  ASSERT_TRUE(viewer->send_config(ConfigMsg::SelectMonitor{0xffffffffu}));
  ASSERT_TRUE(eventually([&] { return picture_is(kRightRgb, seq, seq); })) << "the primary again at -1";
  ASSERT_TRUE(viewer->send_input(InputMsg::MouseMove{0.5f, 0.5f}));
  const std::pair<int, int> centre{kScreenW / 2 + kScreenW / 4, kScreenH / 2};
  EXPECT_TRUE(eventually([&] { return test::x_pointer_position() == centre; })) << test::x_pointer_text();
}

TEST_F(VideoE2E, TheVideoThreadEndsWhenTheViewerLeaves) {
  ASSERT_NO_FATAL_FAILURE(draw_pattern());
  ASSERT_TRUE(eventually([] { return threads_named("tarvo-video") == 0; })) << "a thread of an earlier test";
  ASSERT_NO_FATAL_FAILURE(connect("s-video-end"));
  ASSERT_EQ(wait_frame(1, 15).size(), 15u);
  EXPECT_EQ(threads_named("tarvo-video"), 1);
  // Its channel closes with the connection: the sender lets the frames queue
  // go and the thread ends, whether or not the session has ended yet.
  viewer->close();
  EXPECT_TRUE(eventually([] { return threads_named("tarvo-video") == 0; }, 10s));
}

// An offer of `sections` data sections, as a hostile viewer or server could
// craft it (2000 of them: about half a MiB).
std::string crafted_offer(size_t sections) {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (size_t i = 0; i < sections; ++i) {
    sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:Hn3x\r\na=ice-pwd:Ssx3aKVk0yQ6d1mM8mB3kq7R\r\n"
           "a=fingerprint:sha-256 6A:2F:0B:11:9C:77:E3:45:28:D1:A0:5B:3E:44:F2:19:8C:0D:71:6E:52:B8:9A:33:"
           "C4:07:EE:61:1F:95:D2:8A\r\na=setup:actpass\r\na=mid:" +
           std::to_string(i) + "\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  }
  return sdp;
}

TEST_F(VideoE2E, AHostileOfferIsRefusedAndTheNextSessionGetsItsPicture) {
  ASSERT_NO_FATAL_FAILURE(draw_pattern());
  log::Capture cap;
  const std::string offer = crafted_offer(2000);
  auto hostile = make_viewer("s-hostile");
  auto decision = hostile->request(token("s-hostile"));
  ASSERT_TRUE(decision) << decision.error().display();
  ASSERT_TRUE(decision->accepted);
  link->send(ServerMsg::Signal{"s-hostile", SignalPayload::Sdp{"offer", offer}});
  const std::string error =
      "descripción remota demasiado grande: " + std::to_string(offer.size()) + " bytes (máximo 65536)";
  ASSERT_TRUE(eventually([&] { return cap.contains({"sesión entrante falló", error}); }))
      << "the crafted offer was not refused";
  EXPECT_TRUE(eventually([] { return !session_registered("s-hostile"); }));

  // The next viewer authenticates and sees the screen as if nothing had been.
  ASSERT_NO_FATAL_FAILURE(connect("s-after-hostile"));
  EXPECT_EQ(wait_frame(1, 15).size(), 15u);
  EXPECT_EQ(cap.count("sesión entrante falló"), 1u);
  // Nothing went out for the crafted offer: no answer, no candidate (the
  // later session's messages come after anything it could have sent).
  EXPECT_TRUE(link->all<ClientMsg::Signal>([](const ClientMsg::Signal& s) { return s.session == "s-hostile"; })
                  .empty());
}

// ---- H.264

// Decodes every complete access unit in order; the last picture and the
// sequence number of the unit that gave it.
struct Decoded {
  std::optional<test::DecodedPicture> last;
  uint32_t seq = 0;
  size_t pictures = 0;
};
Decoded decode_all(const std::vector<test::H264AccessUnit>& units) {
  test::H264Decoder decoder;
  Decoded out;
  for (const auto& u : units) {
    auto pictures = decoder.decode(u.data);
    EXPECT_TRUE(pictures) << pictures.error().display();
    if (!pictures) break;
    for (auto& p : *pictures) {
      out.last = std::move(p);
      out.seq = u.seq;
      ++out.pictures;
    }
  }
  return out;
}

TEST_F(VideoE2E, AViewerThatDecodesH264GetsTheLiveScreenAsAStream) {
  ASSERT_NO_FATAL_FAILURE(draw_pattern());
  x_warp_pointer(kScreenW - 1, kScreenH - 1);
  log::Capture cap;
  ASSERT_NO_FATAL_FAILURE(connect("s-video-h264", test::ViewerOptions{.announce_h264 = true}));
  ASSERT_TRUE(eventually([&] { return !viewer->h264_units().empty(); })) << "no H.264 unit arrived";
  EXPECT_TRUE(cap.contains({"el visor decodifica H.264 y hay encoder por hardware: cambiando a H.264"}));
  EXPECT_TRUE(cap.contains({"encoder H.264 por hardware", "w=640", "h=384"}));
  const auto units = viewer->h264_units();
  EXPECT_TRUE(units.front().keyframe) << "the stream starts with a key frame";
  EXPECT_EQ(units.front().w, kScreenW);
  EXPECT_EQ(units.front().h, kScreenH);
  // No tile is sent once the stream runs.
  EXPECT_TRUE(tiles_of(video_messages(*viewer), units.front().seq).empty());

  int w = 0;
  int h = 0;
  const auto screen = video_e2e::root_rgb(w, h);
  const Decoded first = decode_all(units);
  ASSERT_TRUE(first.last) << "the decoder gave no picture";
  const auto diff = test::mean_difference(*first.last, screen, w, h);
  ASSERT_TRUE(diff) << first.last->w << "x" << first.last->h;
  EXPECT_LT(*diff, 6.0);

  // A change on the screen is in the next picture decoded after it.
  const uint32_t before = viewer->h264_units().back().seq;
  ASSERT_TRUE(video_e2e::fill_rect(100, 200, 120, 100, 0x00E0E0));
  Decoded changed;
  ASSERT_TRUE(eventually([&] {
    auto all = viewer->h264_units();
    if (all.empty() || all.back().seq <= before) return false;
    changed = decode_all(all);
    if (!changed.last) return false;
    const uint8_t* px = changed.last->at(160, 250);
    return std::abs(px[0] - 0x00) < 24 && std::abs(px[1] - 0xE0) < 24 && std::abs(px[2] - 0xE0) < 24;
  })) << "the change never showed in a decoded picture";
  const auto now_screen = video_e2e::root_rgb(w, h);
  const auto diff2 = test::mean_difference(*changed.last, now_screen, w, h);
  ASSERT_TRUE(diff2);
  EXPECT_LT(*diff2, 6.0);
}

TEST_F(VideoE2E, AScaledH264SessionDecodesAtTheScaledEvenSize) {
  ASSERT_NO_FATAL_FAILURE(draw_pattern());
  ASSERT_NO_FATAL_FAILURE(connect("s-video-h264-scaled", test::ViewerOptions{.announce_h264 = true}));
  ASSERT_TRUE(eventually([&] { return !viewer->h264_units().empty(); }));
  // Round trips far above the link's best look like a badly congested link:
  // the adaptation lowers the scale, and at 60 % or less the H.264 picture is
  // sent at half size. Each fast echo keeps the best round trip low, the slow
  // one after it is the latest.
  if (const uint32_t now = ms_since_start(); now < 1600) std::this_thread::sleep_for(std::chrono::milliseconds(1600 - now));
  std::vector<test::H264AccessUnit> half;
  ASSERT_TRUE(eventually([&] {
    viewer->send_config(ConfigMsg::Pong{ms_since_start() - 2});
    viewer->send_config(ConfigMsg::Pong{ms_since_start() - 1500});
    half.clear();
    for (auto& u : viewer->h264_units()) {
      if (u.w == kScreenW / 2 && u.h == kScreenH / 2 && (u.keyframe || !half.empty())) half.push_back(u);
    }
    return !half.empty();
  }, 30s)) << "the session never went to half size";
  EXPECT_TRUE(half.front().keyframe) << "a new size starts with a key frame";
  test::H264Decoder decoder;
  auto pictures = decoder.decode(half.front().data);
  ASSERT_TRUE(pictures) << pictures.error().display();
  ASSERT_FALSE(pictures->empty());
  EXPECT_EQ((*pictures)[0].w, kScreenW / 2);
  EXPECT_EQ((*pictures)[0].h, kScreenH / 2);
  // Inside a flat rectangle of the pattern the half-size picture keeps its colour.
  const uint8_t* px = (*pictures)[0].at(390 / 2, 200 / 2);
  EXPECT_NEAR(px[0], 0x20, 16);
  EXPECT_NEAR(px[1], 0xC0, 16);
  EXPECT_NEAR(px[2], 0x60, 16);
}

}  // namespace
}  // namespace tarvo
