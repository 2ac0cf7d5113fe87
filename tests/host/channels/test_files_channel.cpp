// The files channel's handler and its pull and listing tasks, against a
// recorded channel: what reaches the receiving thread, what the viewer is
// sent, and what is never sent.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "host/channels/files_channel.h"
#include "host/files/file_pull.h"
#include "tests/host/channels/channel_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::eventually;
namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed before this returns and a pull
// started next sees its full size. A size of 0 still creates the file.
void write_file(const fs::path& p, size_t size, char fill = 'p') {
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
}

// Decodes all that has been sent so far, in order. A message that fails to decode fails the test
// but is left out, so the indexes after it shift.
std::vector<FileMsg> decoded(test::FakeChannel& channel) {
  std::vector<FileMsg> out;
  for (const auto& m : channel.messages()) {
    auto msg = decode_file_msg(m);
    EXPECT_TRUE(msg) << "el host envió un mensaje que no decodifica";
    if (msg) out.push_back(std::move(*msg));
  }
  return out;
}

// A pull run to its end on a run time of its own.
struct PullRig {
  test::FakeChannel channel;
  // Declared after the channel and so destroyed before it: the tasks go while the channel they
  // were given a port to still exists.
  test::TaskRig tasks;
  // The assertion only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  void run(uint32_t id, const std::string& path) {
    tasks.spawn(serve_file_pull(PullTarget{channel.port(), "s-1", {}}, id, path));
    ASSERT_TRUE(eventually([&] { return tasks.ended->load(); }));
  }
  std::vector<size_t> chunk_sizes() {
    std::vector<size_t> out;
    for (const auto& m : decoded(channel)) {
      if (const auto* c = m.get_if<FileMsg::Chunk>()) out.push_back(c->data.size());
    }
    return out;
  }
};

TEST(ServeFilePull, SendsOfferPiecesAndEnd) {
  test::ScratchDir dir;
  write_file(dir / "datos.bin", 40000);
  write_file(dir / "vacio.bin", 0);
  const struct {
    const char* name;
    uint64_t size;
    // Full pieces of 16384 bytes and then the rest: 40000 - 2 * 16384 = 7232. An empty file has no
    // pieces at all, not one empty piece.
    std::vector<size_t> chunks;
  } cases[] = {
      {"datos.bin", 40000, {16384, 16384, 7232}},
      {"vacio.bin", 0, {}},
  };
  for (const auto& c : cases) {
    PullRig rig;
    log::Capture cap;
    ASSERT_NO_FATAL_FAILURE(rig.run(7, (dir / c.name).string()));
    auto msgs = decoded(rig.channel);
    // The 2 are the Offer and the End. This must be an ASSERT, since front() and back() below need
    // a message to be there.
    ASSERT_EQ(msgs.size(), c.chunks.size() + 2) << c.name;
    EXPECT_EQ(msgs.front(), FileMsg(FileMsg::Offer{7, c.name, c.size, {}}));
    EXPECT_EQ(msgs.back(), FileMsg(FileMsg::End{7}));
    EXPECT_EQ(rig.chunk_sizes(), c.chunks);
    EXPECT_TRUE(cap.contains({"INFO", "tarvo_core::filexfer", "archivo enviado"}));
  }
}

TEST(ServeFilePull, RefusedPathsSendNothing) {
  test::ScratchDir dir;
  // Opening a FIFO for reading normally blocks until a writer comes. None does here, so a pull
  // that opened it that way would never end and the run would time out.
  ASSERT_EQ(::mkfifo((dir / "tubo").c_str(), 0600), 0);
  fs::create_directory(dir / "carpeta");
  for (const std::string& path : {(dir / "no-existe").string(), (dir / "tubo").string(), (dir / "carpeta").string(),
                                 std::string("//servidor/recurso/a.txt"), std::string("")}) {
    PullRig rig;
    log::Capture cap;
    ASSERT_NO_FATAL_FAILURE(rig.run(1, path));
    // The viewer is not told of the refusal; the warning in the host's log is the only trace.
    EXPECT_EQ(rig.channel.count(), 0u) << path;
    EXPECT_TRUE(cap.contains({"WARN", "tarvo_host::session_host", "no se pudo responder el pull"})) << path;
  }
}

// A sparse file of `size` bytes: nothing is written.
fs::path sparse_file(const test::ScratchDir& dir, uint64_t size) {
  const fs::path p = dir / ("disperso_" + std::to_string(size));
  // resize_file needs an existing file, so an empty one is made first.
  std::ofstream(p).close();
  fs::resize_file(p, size);
  return p;
}

TEST(ServeFilePull, FilesAboveEightGibibytesAreRefused) {
  test::ScratchDir dir;
  PullRig rig;
  log::Capture cap;
  // One byte over: 8 * 1024^3 + 1 = 8589934593, the number the log line must show.
  ASSERT_NO_FATAL_FAILURE(rig.run(5, sparse_file(dir, kMaxTransferBytes + 1).string()));
  EXPECT_EQ(rig.channel.count(), 0u);
  EXPECT_TRUE(cap.contains({"no se pudo responder el pull", "archivo demasiado grande (8589934593 bytes)"}));
}

TEST(ServeFilePull, EightGibibytesExactlyAreOffered) {
  test::ScratchDir dir;
  const fs::path p = sparse_file(dir, kMaxTransferBytes);
  PullRig rig;
  // Spawned and not run to its end, which would mean reading and sending all 8 GiB.
  rig.tasks.spawn(serve_file_pull(PullTarget{rig.channel.port(), "s-1", {}}, 5, p.string()));
  // The channel is closed once the Offer is out, before more than a few
  // pieces go.
  ASSERT_TRUE(eventually([&] { return rig.channel.count() >= 1; }));
  rig.channel.close();
  ASSERT_TRUE(eventually([&] { return rig.tasks.ended->load(); }));
  // Only the first message is compared, because the number of pieces that got out before the close
  // depends on timing.
  EXPECT_EQ(decoded(rig.channel)[0], FileMsg(FileMsg::Offer{5, p.filename().string(), kMaxTransferBytes, {}}));
}

TEST(ServeFilePull, NeverSendsMoreThanAnnounced) {
  // The reader thread reads after the Offer is out: a file that grows then
  // is cut at its announced size. /proc files report size 0 and give more.
  PullRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.run(2, "/proc/self/status"));
  auto msgs = decoded(rig.channel);
  // The Offer and the End with no Chunk between them, although reading the file does give bytes.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].get_if<FileMsg::Offer>()->size, 0u);
  EXPECT_EQ(msgs[1], FileMsg(FileMsg::End{2}));
}

TEST(ServeFilePull, WaitsForTheBufferAndEndsWhenTheChannelCloses) {
  test::ScratchDir dir;
  write_file(dir / "d.bin", 40000);
  PullRig rig;
  // One byte over the limit, so the pull holds back its first piece. The Offer does not wait for
  // the buffer.
  rig.channel.buffered = kPullBufferedLimit + 1;
  log::Capture cap;
  rig.tasks.spawn(serve_file_pull(PullTarget{rig.channel.port(), "s-1", {}}, 3, (dir / "d.bin").string()));
  // Repeated reads of the buffered amount show that the pull is really waiting. Without them, a
  // count of 1 could just mean it had not reached its first piece yet.
  ASSERT_TRUE(eventually([&] { return rig.channel.buffered_reads.load() >= 3; }));
  EXPECT_EQ(rig.channel.count(), 1u);  // the Offer only
  rig.channel.close();
  ASSERT_TRUE(eventually([&] { return rig.tasks.ended->load(); }));
  // The close ends the wait without letting a piece or an End out.
  EXPECT_EQ(rig.channel.count(), 1u);
  EXPECT_TRUE(cap.contains({"no se pudo responder el pull", "el canal ya no está abierto"}));
}

TEST(ServeFilePull, FailedSendEndsThePull) {
  test::ScratchDir dir;
  write_file(dir / "d.bin", 100);
  PullRig rig;
  // The channel stays open but takes nothing, so the pull already fails on its Offer.
  rig.channel.refuse_sends = true;
  log::Capture cap;
  ASSERT_NO_FATAL_FAILURE(rig.run(4, (dir / "d.bin").string()));
  EXPECT_TRUE(cap.contains({"no se pudo responder el pull"}));
  EXPECT_FALSE(cap.contains({"archivo enviado"}));
}

// The handler with a queue the test reads in place of the receiving thread.
struct HandlerRig {
  // The handler gets the sending ends of both queues and the rig keeps the receiving ends. The
  // channel and the tasks are declared further down but, as members, are built before this body
  // runs.
  explicit HandlerRig(size_t queue_bytes = kFileQueueBytes) {
    auto [tx, rx] = file_job_queue(queue_bytes);
    jobs = std::move(rx);
    auto [otx, orx] = async_queue<ClientMsg>();
    outbound = std::move(orx);
    handler = FilesHandler{std::move(tx), make_flag(), channel.port(), "s-9", std::move(otx), tasks.rt->executor()};
    // Tests start past the authentication check; the one about that check clears the flag itself.
    handler.authenticated->store(true);
  }
  // Goes through the encoded bytes, so the handler's own decoding is part of each test.
  void send(const FileMsg& m) { on_files_message(handler, encode_file_msg(m)); }
  // Empties the queue, so a second call gives only what came after the first and the queue has
  // room again.
  std::vector<FileJob> taken() {
    std::vector<FileJob> out;
    while (auto j = jobs.try_recv()) out.push_back(std::move(*j));
    return out;
  }
  // Also empties its queue, and discards messages that are not audit events.
  std::vector<ClientMsg::AuditEvent> audits() {
    std::vector<ClientMsg::AuditEvent> out;
    while (auto m = outbound.try_recv()) {
      if (auto* a = m->get_if<ClientMsg::AuditEvent>()) out.push_back(*a);
    }
    return out;
  }
  test::FakeChannel channel;
  test::TaskRig tasks;
  BlockingReceiver<FileJob> jobs;
  AsyncReceiver<ClientMsg> outbound;
  FilesHandler handler;
};

TEST(OnFilesMessage, UploadMessagesGoToTheReceiverInOrderWithTheAuditEvent) {
  HandlerRig rig;
  rig.send(FileMsg::Offer{1, "docs\\report.pdf", 3, {}});
  rig.send(FileMsg::Chunk{1, {1, 2, 3}});
  rig.send(FileMsg::End{1});
  // This path has no file name after its last backslash, so the audit event falls back to the word
  // "archivo". The first Offer shows the usual case, where only "report.pdf" is kept of the path.
  rig.send(FileMsg::Offer{2, "C:\\", 0, {}});
  rig.send(FileMsg::Listing{"/", {}});
  auto jobs = rig.taken();
  ASSERT_EQ(jobs.size(), 4u);  // the Listing was not queued
  EXPECT_EQ(std::get<FileMsg>(jobs[1]), FileMsg(FileMsg::Chunk{1, {1, 2, 3}}));
  EXPECT_EQ(std::get<FileMsg>(jobs[2]), FileMsg(FileMsg::End{1}));
  auto audits = rig.audits();
  // One event for each Offer; the Chunk and the End add none.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0], (ClientMsg::AuditEvent{"s-9", AuditKind::FilePut, "report.pdf"}));
  EXPECT_EQ(audits[1].detail, "archivo");
}

TEST(OnFilesMessage, NothingBeforeAuthenticationOrWhatDoesNotDecode) {
  HandlerRig rig;
  rig.handler.authenticated->store(false);
  // One message for each way through the handler: an upload, a pull and a listing.
  rig.send(FileMsg::Offer{1, "a.txt", 1, {}});
  rig.send(FileMsg::Get{1, "/etc/hostname"});
  rig.send(FileMsg::List{"/"});
  rig.handler.authenticated->store(true);
  on_files_message(rig.handler, Bytes{2, 0, 0, 0, 1, 0, 0});                 // an End of 7 bytes
  // An End needs 8 bytes, four for the kind and four for the id, low byte first: 5, 0, 0, 0 gives
  // the id 5 expected below. The message above is one byte short.
  on_files_message(rig.handler, Bytes{2, 0, 0, 0, 5, 0, 0, 0, 9, 9, 9, 9});  // 12: the rest is ignored
  on_files_message(rig.handler, Bytes{6, 0, 0, 0});
  auto jobs = rig.taken();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(std::get<FileMsg>(jobs[0]), FileMsg(FileMsg::End{5}));
  EXPECT_TRUE(rig.audits().empty());
  // Neither a pull nor a listing was started: a listing asked for now is
  // the first and only message the viewer gets.
  rig.send(FileMsg::List{"/no-existe"});
  ASSERT_TRUE(eventually([&] { return rig.channel.count() == 1; }));
  // A directory that cannot be listed is still answered, with no entries, whereas a refused pull
  // sends nothing.
  EXPECT_EQ(decoded(rig.channel)[0], FileMsg(FileMsg::Listing{"/no-existe", {}}));
}

TEST(OnFilesMessage, AFullQueueGivesTheUploadUp) {
  // 2 * (16384 + 64) + 100 = 32996 bytes: two pieces with 64 bytes over for each, and 100 left for
  // the Offer. A third piece cannot fit.
  HandlerRig rig(2 * (16384 + 64) + 100);
  log::Capture cap;
  const Bytes piece(16384, 7);
  rig.send(FileMsg::Offer{1, "a.bin", 10 * 16384, {}});
  // The third piece gives the upload up; the fourth is dropped because that has already happened.
  for (int i = 0; i < 4; ++i) rig.send(FileMsg::Chunk{1, piece});  // the third finds no room
  EXPECT_TRUE(cap.contains({"WARN", kUploadQueueFullLog, "id=1"}));
  auto first = rig.taken();
  // The abandon gets in although a piece has just been refused, so the receiving thread does learn
  // that the upload is over.
  ASSERT_EQ(first.size(), 4u);  // offer, two pieces, the abandon
  EXPECT_EQ(std::get<AbandonUpload>(first[3]).id, 1u);
  // The upload's later messages are dropped, until the viewer ends it and
  // starts another under the same id.
  rig.send(FileMsg::Chunk{1, piece});
  // The piece before this was dropped although the queue had been emptied: taking it would leave a
  // gap in the file. The End is not queued either, but it clears the mark on the id, so what
  // follows passes again.
  rig.send(FileMsg::End{1});
  rig.send(FileMsg::Chunk{1, piece});  // unknown to the receiver, as it should be
  rig.send(FileMsg::Offer{1, "b.bin", 1, {}});
  auto later = rig.taken();
  // The piece sent after the End, and the new Offer.
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(std::get<FileMsg>(later[1]), FileMsg(FileMsg::Offer{1, "b.bin", 1, {}}));
}

TEST(OnFilesMessage, ListingsAreSortedAndCutToTheLargestMessage) {
  test::ScratchDir dir;
  // Names from 100 to 139 all have the same length, so each file's entry takes the same space in
  // the message.
  for (int i = 0; i < 40; ++i) write_file(dir / ("archivo_" + std::to_string(100 + i)), 1);
  fs::create_directory(dir / "Z");
  HandlerRig rig;
  // Room for exactly 11 entries: 20 bytes and the path, then 17 + 1 = 18 for "Z", then ten files
  // at 17 + 11 = 28 each.
  rig.channel.max_message = 20 + dir.path().string().size() + 18 + 10 * (17 + 11);
  log::Capture cap;
  rig.send(FileMsg::List{dir.path().string()});
  ASSERT_TRUE(eventually([&] { return rig.channel.count() == 1; }));
  // Copied out, because the decoded vector is a temporary that is gone after this statement.
  const auto listing = *decoded(rig.channel)[0].get_if<FileMsg::Listing>();
  EXPECT_EQ(listing.path, dir.path().string());
  ASSERT_EQ(listing.entries.size(), 11u);
  EXPECT_EQ(listing.entries[0], (DirEntry{"Z", true, 0}));
  EXPECT_EQ(listing.entries[1], (DirEntry{"archivo_100", false, 1}));
  // Forty files and one directory were found; the eleven that fit were kept.
  EXPECT_TRUE(cap.contains({"WARN", kListingCutLog, "entries=41", "kept=11"}));
}

TEST(OnFilesMessage, RunningPullsAndListingsAreBounded) {
  test::ScratchDir dir;
  std::ofstream(dir / "d.bin") << "datos";
  HandlerRig rig;
  rig.channel.buffered = kPullBufferedLimit + 1;  // every pull waits after its Offer
  log::Capture cap;
  for (uint32_t id = 0; id < kMaxRunningFileTasks; ++id) rig.send(FileMsg::Get{id, (dir / "d.bin").string()});
  // One Offer from each pull proves that all 32 are running and hold their places before the next
  // request is made.
  ASSERT_TRUE(eventually([&] { return rig.channel.count() == kMaxRunningFileTasks; }));
  // A listing counts against the same bound as the pulls. The refusal is logged before the handler
  // returns, so the check below does not wait.
  rig.send(FileMsg::List{""});
  EXPECT_TRUE(cap.contains({"WARN", kTooManyFileTasksLog, "max=32"}));
  // Once the pulls have ended, a new request is served.
  rig.channel.close();
  // Wait for the count and not just for the close: a pull still waiting when the channel reopens
  // could go on sending.
  ASSERT_TRUE(eventually([&] { return rig.handler.running->load() == 0; }));
  rig.channel.open = true;
  rig.channel.buffered = 0;
  rig.send(FileMsg::List{""});
  // The 32 Offers are still recorded, so the new listing is message 33. The refused one left none.
  ASSERT_TRUE(eventually([&] { return rig.channel.count() == kMaxRunningFileTasks + 1; }));
  EXPECT_EQ(decoded(rig.channel).back(), FileMsg(FileMsg::Listing{"", {{"/", true, 0}}}));
}

TEST(OnFilesMessage, EmptyPathListsTheDrives) {
  HandlerRig rig;
  rig.send(FileMsg::List{""});
  ASSERT_TRUE(eventually([&] { return rig.channel.count() == 1; }));
  // The reply keeps the empty path it was asked for and names "/" as a single directory, not what
  // "/" contains.
  EXPECT_EQ(decoded(rig.channel)[0], FileMsg(FileMsg::Listing{"", {{"/", true, 0}}}));
}

}  // namespace
}  // namespace tarvo
