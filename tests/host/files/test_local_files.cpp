// The host's file-system side: which folders an upload may name, files
// created without overwriting, pulls that never block on what is not a
// regular file, and folder reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "host/files/local_files.h"
#include "tests/support/scratch.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of the
// statement, so the whole content is on disk before the next line of a test runs.
void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// Two leading separators mark a network path in any mix of slash and backslash. An empty or
// relative path passes this check, so callers that need more must test for it themselves, as
// named_upload_folder does.
TEST(ViewerPaths, NetworkPathsAndNulAreRefused) {
  const struct {
    // A std::string, because the NUL case needs its length spelled out: "/tmp/a", the NUL and "b"
    // make 8 bytes, and a plain literal would end at the NUL.
    std::string path;
    bool refused;
  } cases[] = {
      {"//servidor/recurso/a.txt", true}, {"\\\\servidor\\recurso", true}, {"/\\servidor", true},
      {"\\/servidor", true},              {std::string("/tmp/a\0b", 8), true},
      {"/tmp/a.txt", false},              {"relativo.txt", false},         {"/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(viewer_path_refused(c.path), c.refused) << c.path;
}

// Refusal shows as an empty path, not as an error. A ".." component is refused even where it leads
// back to a real folder, as in "/Datos/../Datos", and also when it is written with backslashes.
TEST(NamedUploadFolder, OnlyAnExistingAbsoluteLocalFolder) {
  test::ScratchDir dir;
  fs::create_directories(dir / "Datos");
  write_file(dir / "archivo.txt", "x");
  fs::create_directory_symlink(dir / "Datos", dir / "enlace");
  const std::string root = dir.path().string();
  const struct {
    std::string extra;
    bool used;
  } cases[] = {
      {root + "/Datos", true},
      {root + "/Datos/", true},
      {root + "/enlace", true},  // a link that leads to a folder names that folder
      {"", false},
      {root + "/no-existe", false},
      {root + "/archivo.txt", false},
      {root + "/Datos/../Datos", false},
      {root + "/Datos/..", false},
      {root + "\\..\\Datos", false},
      {"/" + root, false},  // two separators: a network path
      {"\\\\servidor\\Datos", false},
      {"Datos", false},  // relative
      {"D:/Datos", false},  // a drive letter names nothing on this machine
      {root + std::string("/Datos\0x", 7), false},
  };
  for (const auto& c : cases) {
    // An accepted folder comes back as it was written: the link is not resolved and the trailing
    // separator stays.
    const fs::path got = named_upload_folder(c.extra);
    EXPECT_EQ(!got.empty(), c.used) << c.extra;
    if (c.used) {
      EXPECT_EQ(got, fs::path(c.extra));
    }
  }
}

TEST(CreateUniqueFile, NumbersInsteadOfOverwriting) {
  test::ScratchDir dir;
  // With "foto.jpg" and "foto (1).jpg" both taken, the first free number is 2. The file made by
  // that call then takes 2 as well, so the next call gets 3.
  write_file(dir / "foto.jpg", "vieja");
  fs::create_directory(dir / "foto (1).jpg");  // a folder takes a name too
  auto a = create_unique_file(dir.path(), "foto.jpg");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->path, dir / "foto (2).jpg");
  auto b = create_unique_file(dir.path(), "foto.jpg");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, dir / "foto (3).jpg");
  // A dangling link is never followed into a new file.
  fs::create_symlink(dir / "destino", dir / "LEEME");
  // The link itself occupies the name although its target is missing. With no extension, the
  // number goes at the end.
  auto c = create_unique_file(dir.path(), "LEEME");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, dir / "LEEME (1)");
  EXPECT_FALSE(fs::exists(dir / "destino"));
  // The file that held the name first must still have its content, neither truncated nor replaced.
  std::ifstream old(dir / "foto.jpg");
  std::string content;
  old >> content;
  EXPECT_EQ(content, "vieja");
}

TEST(CreateUniqueFile, MissingFolderIsAnError) {
  test::ScratchDir dir;
  EXPECT_FALSE(create_unique_file(dir / "no-existe", "a.txt"));
}

TEST(CreateUniqueFile, ANameTheFileSystemRefusesIsReportedAsSuch) {
  test::ScratchDir dir;
  // With ".txt" the name has 304 bytes. Trying further numbers could not help, so the system's own
  // error has to come out, not the message about having no free name left.
  const std::string too_long(300, 'n');  // over the 255 bytes of a name
  auto created = create_unique_file(dir.path(), too_long + ".txt");
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().display().find("(os error " + std::to_string(ENAMETOOLONG) + ")"), std::string::npos)
      << created.error().display();
  EXPECT_EQ(created.error().display().find("no queda ningún nombre libre"), std::string::npos);
}

TEST(OpenFileForPull, OnlyRegularFilesAndNeverBlocks) {
  test::ScratchDir dir;
  write_file(dir / "datos.bin", std::string(40000, 'd'));
  // A failed mkfifo stops the test here; otherwise the pull below would fail for a missing file
  // and prove nothing about FIFOs.
  ASSERT_EQ(::mkfifo((dir / "tubo").c_str(), 0600), 0);
  fs::create_directory(dir / "carpeta");
  auto file = open_file_for_pull((dir / "datos.bin").string());
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(file->size, 40000u);
  // A FIFO with no writer would block a plain open for ever.
  auto fifo = open_file_for_pull((dir / "tubo").string());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "no es un archivo regular");
  EXPECT_FALSE(open_file_for_pull((dir / "carpeta").string()));
  EXPECT_FALSE(open_file_for_pull("/dev/null"));
  EXPECT_FALSE(open_file_for_pull((dir / "no-existe").string()));
  EXPECT_FALSE(open_file_for_pull("//servidor/recurso/datos.bin"));
}

TEST(ReadUpTo, FewerBytesOnlyAtTheEnd) {
  test::ScratchDir dir;
  write_file(dir / "d.bin", std::string(40000, 'e'));
  auto file = open_file_for_pull((dir / "d.bin").string());
  ASSERT_TRUE(file);
  // The descriptor keeps its position between calls: 40000 bytes give two full blocks of 16384,
  // then the remaining 7232. An empty block, not an error, marks the end.
  for (size_t expected : {16384u, 16384u, 7232u, 0u}) {
    auto block = read_up_to(file->fd.get(), 16384);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), expected);
  }
}

// Five items are created and four are listed, since the name with a leading dot is left out. Only
// a real folder is marked as one: a link to a folder counts as a plain item of size 0.
TEST(ReadFolder, ListsVisibleItemsAndTellsRealFolders) {
  test::ScratchDir dir;
  write_file(dir / "b.txt", "12345");
  write_file(dir / ".oculto", "x");
  fs::create_directory(dir / "A");
  fs::create_directory_symlink(dir / "A", dir / "enlace");
  ASSERT_EQ(::mkfifo((dir / "tubo").c_str(), 0600), 0);
  auto entries = read_folder(dir.path().string());
  ASSERT_TRUE(entries) << entries.error().display();
  std::map<std::string, DirEntry> by_name;
  // Keyed by name because the file system sets the order in which items are read.
  for (const auto& e : *entries) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["b.txt"], (DirEntry{"b.txt", false, 5}));
  EXPECT_EQ(by_name["A"], (DirEntry{"A", true, 0}));
  EXPECT_EQ(by_name["enlace"], (DirEntry{"enlace", false, 0}));
  EXPECT_EQ(by_name["tubo"], (DirEntry{"tubo", false, 0}));
  EXPECT_FALSE(read_folder((dir / "b.txt").string()));
  EXPECT_FALSE(read_folder((dir / "tubo").string()));  // at once, not after a writer shows up
  EXPECT_FALSE(read_folder((dir / "no-existe").string()));
  EXPECT_FALSE(read_folder("//servidor/recurso"));
}

TEST(DriveEntries, TheRootFolderHere) {
  EXPECT_EQ(drive_entries(), (std::vector<DirEntry>{{"/", true, 0}}));
}

}  // namespace
}  // namespace tarvo
