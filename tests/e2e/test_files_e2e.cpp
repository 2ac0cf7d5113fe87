// File transfer through a whole session: the test viewer pushes files to the
// host loop in this process, pulls them back and lists folders over the
// `files` channel of a real WebRTC connection on loopback, and the audit
// events reach the signalling test server. Uploads land in the sandbox's
// home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "proto/file_msg.h"
#include "tests/support/e2e_fixture.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::TestViewer;
namespace fs = std::filesystem;

// A missing file reads as an empty string, so a comparison with expected content fails instead of
// throwing. Empty content could not be told from a missing file this way.
std::string read_all(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return {};
  std::string out(size, '\0');
  std::ifstream(p, std::ios::binary).read(out.data(), static_cast<std::streamsize>(size));
  return out;
}

// Bytes that differ from piece to piece, so a lost, doubled or reordered
// piece shows.
Bytes pattern(size_t size) {
  Bytes out(size);
  // A fixed seed gives the same bytes on every run. It must not be 0: the shifts and xors below
  // would then yield only zeros.
  uint32_t x = 0x9e3779b9u;
  for (size_t i = 0; i < size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The last word is cut to what is left: with size 10, the step at i = 8 copies 2 bytes.
    std::memcpy(out.data() + i, &x, std::min<size_t>(4, size - i));
  }
  return out;
}

// Each test starts with a viewer the host already takes for authenticated, since SetUp waits for
// HostReady after the bind, and so may send on `files` at once.
class FilesE2E : public test::HostE2ETest {
 protected:
  void SetUp() override {
    HostE2ETest::SetUp();
    if (HasFatalFailure()) return;
    viewer = make_viewer("files-1");
    ASSERT_NO_FATAL_FAILURE(open_and_bind(*viewer, token("files-1")));
    ASSERT_TRUE(eventually([&] { return !viewer->config_of<ConfigMsg::HostReady>().empty(); }));
  }
  // The viewer goes first, while the host and server that the base class takes down are still
  // there.
  void TearDown() override {
    viewer.reset();
    HostE2ETest::TearDown();
  }

  // Where uploads land when the offer names no folder, or one that does not exist.
  fs::path downloads() const { return dir / "home/Downloads/tarvo"; }

  bool send(const FileMsg& m) { return viewer->send("files", encode_file_msg(m)); }

  // Sends `data` as pieces of 16 KiB, keeping the viewer's send buffer small.
  bool send_pieces(uint32_t id, const Bytes& data) {
    // 40000 bytes go as 16384, 16384 and 7232. Empty data sends no piece at all.
    for (size_t at = 0; at < data.size(); at += 16384) {
      while (viewer->buffered_amount("files") > (4u << 20)) std::this_thread::sleep_for(1ms);
      const size_t n = std::min<size_t>(16384, data.size() - at);
      if (!send(FileMsg::Chunk{id, Bytes(data.begin() + at, data.begin() + at + n)})) return false;
    }
    return true;
  }

  // The files messages the viewer has received, decoded, from `from` on.
  std::vector<FileMsg> received(size_t from = 0) {
    std::vector<FileMsg> out;
    for (const auto& m : viewer->messages_from("files", from)) {
      auto msg = decode_file_msg(m.data);
      // EXPECT, since ASSERT cannot be used in a function that returns a value. The message is
      // left out, so the result can be shorter than the channel's count.
      EXPECT_TRUE(msg) << "el host envió un mensaje que no decodifica";
      if (msg) out.push_back(std::move(*msg));
    }
    return out;
  }
  bool last_received_is(const FileMsg& expected) {
    const size_t n = viewer->message_count("files");
    // Without this, n - 1 would wrap around. Decoding just the newest message keeps polling cheap
    // during a pull of thousands of pieces.
    if (n == 0) return false;
    auto last = received(n - 1);
    return !last.empty() && last.back() == expected;
  }
  std::optional<FileMsg::Listing> listing_of(const std::string& path) {
    // Counted before the request leaves, so an earlier listing of the same path is not taken for
    // the answer.
    const size_t from = viewer->message_count("files");
    if (!send(FileMsg::List{path})) return std::nullopt;
    std::optional<FileMsg::Listing> found;
    eventually([&] {
      for (auto& m : received(from)) {
        if (auto* l = m.get_if<FileMsg::Listing>(); l != nullptr && l->path == path) found = *l;
      }
      return found.has_value();
    });
    return found;
  }
  bool audit_reached_server(AuditKind kind, const std::string& detail) {
    return link
        ->wait_for<ClientMsg::AuditEvent>([&](const ClientMsg::AuditEvent& a) {
          return a.session == "files-1" && a.kind == kind && a.detail == detail;
        })
        .has_value();
  }

  std::unique_ptr<TestViewer> viewer;
};

TEST_F(FilesE2E, FiftyMebibytesGoAndComeBackByteIdentical) {
  // 50 * 1048576 = 52428800, the byte count expected in the host's log line below.
  const Bytes data = pattern(50u << 20);
  log::Capture cap;
  ASSERT_TRUE(send(FileMsg::Offer{1, "grande.bin", data.size(), {}}));
  ASSERT_TRUE(send_pieces(1, data));
  ASSERT_TRUE(send(FileMsg::End{1}));
  ASSERT_TRUE(eventually([&] { return cap.contains({"archivo recibido completo", "id=1", "bytes=52428800"}); }, 60s));
  const fs::path stored = downloads() / "grande.bin";
  // EXPECT_TRUE on purpose: EXPECT_EQ would print both 50 MiB strings on a mismatch.
  EXPECT_TRUE(read_all(stored) == std::string(data.begin(), data.end()));
  EXPECT_TRUE(audit_reached_server(AuditKind::FilePut, "grande.bin"));

  const size_t from = viewer->message_count("files");
  ASSERT_TRUE(send(FileMsg::Get{2, stored.string()}));
  // End closes the reply, so once it is the last message the offer and all the pieces are in.
  ASSERT_TRUE(eventually([&] { return last_received_is(FileMsg::End{2}); }, 60s));
  auto msgs = received(from);
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.front(), FileMsg(FileMsg::Offer{2, "grande.bin", data.size(), {}}));
  Bytes back;
  back.reserve(data.size());
  // Pieces are joined in order of arrival, with no sorting, so the comparison below also proves
  // their order.
  for (const auto& m : msgs) {
    if (const auto* c = m.get_if<FileMsg::Chunk>()) {
      ASSERT_EQ(c->id, 2u);
      ASSERT_LE(c->data.size(), 16384u);
      back.insert(back.end(), c->data.begin(), c->data.end());
    }
  }
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(audit_reached_server(AuditKind::FileGet, "grande.bin"));
}

TEST_F(FilesE2E, UploadRulesHoldOnTheWire) {
  fs::create_directories(dir / "Datos");
  log::Capture cap;
  // Sixteen uploads stay open at once, which is the limit; id 17 is then one too many, and id 3 is
  // refused as a repeat while the first upload with that id goes on and ends as f3.
  for (uint32_t id = 1; id <= 16; ++id) ASSERT_TRUE(send(FileMsg::Offer{id, "f" + std::to_string(id), 4, {}}));
  ASSERT_TRUE(send(FileMsg::Offer{17, "diecisiete", 4, {}}));
  ASSERT_TRUE(send(FileMsg::Offer{3, "repetido", 4, {}}));
  ASSERT_TRUE(send(FileMsg::Chunk{3, {'a', 'b', 'c', 'd'}}));
  ASSERT_TRUE(send(FileMsg::End{3}));
  ASSERT_TRUE(send(FileMsg::Chunk{4, {'1', '2', '3', '4', '5'}}));  // beyond its 4 bytes
  // Two of the four announced bytes: unlike the oversized f4, which is discarded, a short upload
  // keeps what arrived.
  ASSERT_TRUE(send(FileMsg::Chunk{5, {'a', 'b'}}));
  ASSERT_TRUE(send(FileMsg::End{5}));  // early
  // This offer can be accepted only because uploads ended above and left room under the limit of
  // sixteen.
  ASSERT_TRUE(send(FileMsg::Offer{30, "a.txt", 1, (dir / "Datos").string()}));
  ASSERT_TRUE(send(FileMsg::Chunk{30, {'A'}}));
  ASSERT_TRUE(send(FileMsg::End{30}));
  // A folder that does not exist is not created; the file goes to downloads() instead.
  ASSERT_TRUE(send(FileMsg::Offer{31, "b.txt", 1, (dir / "no-existe").string()}));
  ASSERT_TRUE(send(FileMsg::Chunk{31, {'B'}}));
  ASSERT_TRUE(send(FileMsg::End{31}));
  // The receiver takes its messages one at a time, in order: once the last
  // upload is complete, everything before it has been handled.
  ASSERT_TRUE(eventually([&] { return cap.contains({"archivo recibido completo", "id=31"}); }));

  EXPECT_TRUE(cap.contains({"demasiadas transferencias o id repetido", "id=17"}));
  EXPECT_TRUE(cap.contains({"demasiadas transferencias o id repetido", "id=3"}));
  EXPECT_FALSE(fs::exists(downloads() / "diecisiete"));
  EXPECT_FALSE(fs::exists(downloads() / "repetido"));
  EXPECT_EQ(read_all(downloads() / "f3"), "abcd");
  EXPECT_TRUE(cap.contains({"archivo entrante excede el tamaño anunciado: descartado", "id=4"}));
  EXPECT_FALSE(fs::exists(downloads() / "f4"));
  EXPECT_TRUE(cap.contains({"archivo entrante terminado antes de tiempo", "id=5", "bytes=2", "size=4"}));
  EXPECT_EQ(read_all(downloads() / "f5"), "ab");
  EXPECT_EQ(read_all(dir / "Datos/a.txt"), "A");
  EXPECT_EQ(read_all(downloads() / "b.txt"), "B");
  EXPECT_FALSE(fs::exists(dir / "no-existe"));
  EXPECT_TRUE(audit_reached_server(AuditKind::FilePut, "diecisiete"));  // reported, refused or not
}

TEST_F(FilesE2E, PullsOfWhatIsNoFileFailAtOnceAndListingsAnswer) {
  const fs::path folder = dir / "carpeta";
  fs::create_directories(folder / "A");
  fs::create_directories(folder / "C");
  std::ofstream(folder / "b.txt") << "bb";
  std::ofstream(folder / "a.txt") << "a";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // the host has to refuse it without waiting.
  ASSERT_EQ(::mkfifo((folder / "tubo").c_str(), 0600), 0);
  log::Capture cap;
  ASSERT_TRUE(send(FileMsg::Get{1, (folder / "tubo").string()}));
  ASSERT_TRUE(send(FileMsg::Get{2, folder.string()}));
  ASSERT_TRUE(eventually([&] { return cap.count("no se pudo responder el pull") == 2; }));
  EXPECT_TRUE(cap.contains({"no se pudo responder el pull", "no es un archivo regular", "tubo"}));

  auto listing = listing_of(folder.string());
  ASSERT_TRUE(listing);
  // Folders come before files, each group by name. Only regular files show a size; the folders and
  // the FIFO report 0.
  EXPECT_EQ(listing->entries, (std::vector<DirEntry>{
                                  {"A", true, 0}, {"C", true, 0}, {"a.txt", false, 1}, {"b.txt", false, 2},
                                  {"tubo", false, 0}}));
  // The empty path asks for the top of the file system, which here is the single entry "/".
  auto drives = listing_of("");
  ASSERT_TRUE(drives);
  EXPECT_EQ(drives->entries, (std::vector<DirEntry>{{"/", true, 0}}));
  // The failed pulls sent nothing: only the two listings came.
  EXPECT_EQ(viewer->message_count("files"), 2u);
}

}  // namespace
}  // namespace tarvo
