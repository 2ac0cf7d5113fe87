// The receiving thread on its own: jobs in, files and log lines out. Each
// case pushes its jobs, lets go of the queue and joins the thread, so every
// job has been handled when the checks run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "host/files/file_receiver.h"
#include "tests/support/scratch.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// extra carries the destination folder named by the sender; left empty, the file goes to the
// downloads folder.
FileJob offer(uint32_t id, std::string name, uint64_t size, std::string extra = {}) {
  return FileMsg(FileMsg::Offer{id, std::move(name), size, std::move(extra)});
}
FileJob chunk(uint32_t id, const std::string& data) { return FileMsg(FileMsg::Chunk{id, Bytes(data.begin(), data.end())}); }
FileJob end(uint32_t id) { return FileMsg(FileMsg::End{id}); }

// Binary mode keeps the bytes as they are. A missing file reads as an empty string, so tests for
// absence use fs::exists instead.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the receiver over `jobs` to its end. A push fails only once the
// thread has ended early (its queue is then closed); the checks are on what
// it did.
void receive(const fs::path& downloads, std::vector<FileJob> jobs) {
  auto [tx, rx] = file_job_queue();
  // The receiving end moves into the thread and on into receive_files, so no copy stays here. The
  // lambda is mutable because moving from a capture changes it.
  std::thread t([rx = std::move(rx), downloads]() mutable { receive_files(std::move(rx), downloads); });
  for (auto& j : jobs) (void)tx.push(std::move(j));
  // Dropping the sender is what tells the receiver that no more jobs will come. Without it the
  // join below would wait forever.
  tx.reset();
  t.join();
}

class FileReceiver : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  // None of these folders exists at first, so the receiver has to create the whole path.
  fs::path downloads = dir / "home/Downloads/tarvo";
  log::Capture cap;
};

TEST_F(FileReceiver, WritesPiecesAndCompletes) {
  receive(downloads, {offer(1, "informe.pdf", 6), chunk(1, "abc"), chunk(1, "def"), end(1)});
  EXPECT_EQ(read_all(downloads / "informe.pdf"), "abcdef");
  EXPECT_TRUE(cap.contains({"recibiendo archivo", "informe.pdf", "size=6"}));
  EXPECT_TRUE(cap.contains({"archivo recibido completo", "id=1", "bytes=6"}));
}

TEST_F(FileReceiver, SizeCapIsEightGibibytesExactly) {
  // The limit is inclusive: 8 * 2^30 = 8589934592 bytes is accepted and one byte more is refused.
  // Only offers are sent, so no such amount of data is written; the file is created as soon as its
  // offer is accepted.
  receive(downloads, {offer(1, "justo.bin", kMaxTransferBytes), offer(2, "grande.bin", kMaxTransferBytes + 1)});
  EXPECT_TRUE(fs::exists(downloads / "justo.bin"));
  EXPECT_FALSE(fs::exists(downloads / "grande.bin"));
  EXPECT_TRUE(cap.contains({"archivo entrante rechazado: supera el tope", "size=8589934593"}));
}

TEST_F(FileReceiver, SixteenOpenAtMostAndIdsAreNotReused) {
  std::vector<FileJob> jobs;
  // Ids 1 to 16 take every slot, and none of these uploads is ended yet.
  for (uint32_t id = 1; id <= 16; ++id) jobs.push_back(offer(id, "f" + std::to_string(id), 2));
  jobs.push_back(offer(17, "diecisiete", 1));
  jobs.push_back(offer(3, "repetido", 1));  // the open upload 3 goes on
  jobs.push_back(chunk(3, "33"));
  // Ending upload 3 brings the open count from 16 to 15, which makes room for id 18.
  jobs.push_back(end(3));
  jobs.push_back(offer(18, "tras_cerrar", 1));
  receive(downloads, std::move(jobs));
  EXPECT_FALSE(fs::exists(downloads / "diecisiete"));
  EXPECT_FALSE(fs::exists(downloads / "repetido"));
  // The refused second offer left the open upload untouched, so its data still goes to f3.
  EXPECT_EQ(read_all(downloads / "f3"), "33");
  EXPECT_TRUE(fs::exists(downloads / "tras_cerrar"));
  EXPECT_TRUE(cap.contains({"demasiadas transferencias o id repetido", "id=17"}));
  EXPECT_TRUE(cap.contains({"demasiadas transferencias o id repetido", "id=3"}));
}

TEST_F(FileReceiver, DiscardedUploadsLeaveNoFile) {
  receive(downloads, {
                         // beyond the announced size
                         offer(1, "largo.txt", 4), chunk(1, "abc"), chunk(1, "de"),
                         // given up by the channel's handler
                         offer(2, "abandonado.txt", 10), chunk(2, "abc"), FileJob(AbandonUpload{2}),
                         // pieces and ends of unknown uploads
                         chunk(9, "x"), end(9),
                         // messages lost before the handler: every open upload goes
                         offer(5, "cinco.txt", 10), offer(6, "seis.txt", 10), chunk(5, "5"),
                         FileJob(AbandonAllUploads{}), chunk(5, "5"), end(5),
                         offer(7, "siete.txt", 1), chunk(7, "7"), end(7),
                     });
  // 3 + 2 = 5 bytes exceed the announced 4, so the part already written is removed as well.
  EXPECT_FALSE(fs::exists(downloads / "largo.txt"));
  EXPECT_FALSE(fs::exists(downloads / "abandonado.txt"));
  // The piece and the end sent after the abandon belong to an id no longer open, so they must not
  // bring the file back.
  EXPECT_FALSE(fs::exists(downloads / "cinco.txt"));
  EXPECT_FALSE(fs::exists(downloads / "seis.txt"));
  // Dropping the open uploads does not stop the receiver: a later offer works as usual.
  EXPECT_EQ(read_all(downloads / "siete.txt"), "7");
  // Only 5 and 6 were open at that point. Uploads 1 and 2 had already been discarded, and 9 was
  // never offered.
  EXPECT_TRUE(cap.contains({"mensajes perdidos en el canal de archivos", "subidas=2"}));
  EXPECT_TRUE(cap.contains({"archivo entrante excede el tamaño anunciado: descartado", "id=1"}));
}

TEST_F(FileReceiver, ShortFilesStayWithAWarning) {
  // The first upload ends at 3 of 10 bytes; the second gets no end at all and is cut off when the
  // queue closes. Both keep what arrived, unlike abandoned uploads.
  receive(downloads, {offer(1, "corto.txt", 10), chunk(1, "abc"), end(1), offer(2, "abierto.txt", 10), chunk(2, "xy")});
  EXPECT_EQ(read_all(downloads / "corto.txt"), "abc");
  EXPECT_TRUE(cap.contains({"archivo entrante terminado antes de tiempo", "id=1", "bytes=3", "size=10"}));
  EXPECT_EQ(read_all(downloads / "abierto.txt"), "xy");  // the channel went mid-upload
}

TEST_F(FileReceiver, NamedFolderWhenItExistsElseDownloads) {
  // Made in advance because a named folder is used only if it exists; it is never created for the
  // sender.
  fs::create_directories(dir / "Datos");
  receive(downloads, {offer(1, "a.txt", 1, (dir / "Datos").string()), chunk(1, "a"), end(1),
                      offer(2, "b.txt", 1, (dir / "no-existe").string()), chunk(2, "b"), end(2),
                      offer(3, "c.txt", 1, (dir / "Datos/../Datos").string()), chunk(3, "c"), end(3),
                      offer(4, "a.txt", 1, (dir / "Datos").string()), chunk(4, "A"), end(4)});
  EXPECT_EQ(read_all(dir / "Datos/a.txt"), "a");
  // The name was already taken by the first upload, so the newcomer is numbered and the older file
  // keeps its content.
  EXPECT_EQ(read_all(dir / "Datos/a (1).txt"), "A");
  EXPECT_EQ(read_all(downloads / "b.txt"), "b");
  // The path leads to an existing folder, but it contains "..", so the file goes to downloads
  // instead.
  EXPECT_EQ(read_all(downloads / "c.txt"), "c");
  EXPECT_FALSE(fs::exists(dir / "no-existe"));
}

TEST_F(FileReceiver, DownloadsFolderThatCannotBeMadeEndsTheThread) {
  // A regular file takes the place of the parent folder, so creating the directories below it must
  // fail.
  std::ofstream(dir / "home") << "un archivo donde iría la carpeta";
  receive(downloads, {offer(1, "a.txt", 1)});
  EXPECT_TRUE(cap.contains({"no se pudo crear la carpeta de descargas"}));
  // The thread gives up before it handles any job, so the offer is never announced.
  EXPECT_FALSE(cap.contains({"recibiendo archivo"}));
}

TEST_F(FileReceiver, FailedWriteGivesTheUploadUp) {
  // Writes past the process's file-size limit fail (EFBIG) instead of
  // raising SIGXFSZ while it is ignored.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. Keeping the hard limit lets the process raise the soft one
  // again afterwards without privileges.
  rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 4096 bytes cannot fit under the limit of 1024. The call joins the thread before returning, so
  // the limit is still in force for every write and can be restored right after.
  receive(downloads, {offer(1, "grande.bin", 4096), chunk(1, std::string(4096, 'g')), end(1)});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(fs::exists(downloads / "grande.bin"));
  EXPECT_TRUE(cap.contains({"no se pudo escribir el archivo entrante: descartado", "id=1"}));
  // The end message still follows the failed piece, but by then the upload is gone and must not be
  // reported as complete.
  EXPECT_FALSE(cap.contains({"archivo recibido completo"}));
}

TEST(FileJobQueue, BoundedInBytesButAlwaysTakesAnAbandon) {
  // The capacity is 32968 bytes: two pieces use 32768, and the remaining 200 leave room for any
  // small cost per job but not for a third piece.
  auto [tx, rx] = file_job_queue(2 * 16384 + 200);
  EXPECT_EQ(tx.try_push(chunk(1, std::string(16384, 'a'))), PushResult::Ok);
  EXPECT_EQ(tx.try_push(chunk(1, std::string(16384, 'b'))), PushResult::Ok);
  EXPECT_EQ(tx.try_push(chunk(1, std::string(16384, 'c'))), PushResult::Full);
  // Accepted although a piece was just refused: an abandon that got lost would leave the upload
  // open at the receiver.
  EXPECT_EQ(tx.try_push(FileJob(AbandonUpload{1})), PushResult::Ok);
  // Taking one job out gives its bytes back, so the next piece fits again.
  ASSERT_TRUE(rx.try_recv());
  EXPECT_EQ(tx.try_push(chunk(1, std::string(16384, 'd'))), PushResult::Ok);
}

}  // namespace
}  // namespace tarvo
