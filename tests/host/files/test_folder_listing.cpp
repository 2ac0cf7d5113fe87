// The order of listings and how a listing is cut to the channel's largest
// message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/files/folder_listing.h"
#include "tests/support/scratch.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(ListingOrder, FoldersFirstThenLowerCaseBytes) {
  const struct {
    std::vector<DirEntry> entries;  // in the folder's own order
    std::vector<std::string> sorted;
  } cases[] = {
      {{{"b.txt", false, 1}, {"A", true, 0}, {"a.txt", false, 1}, {"C", true, 0}}, {"A", "C", "a.txt", "b.txt"}},
      {{{"b", false, 0}, {"A", false, 0}, {"z", true, 0}}, {"z", "A", "b"}},
      // Upper case sorts with its lower case; equal keys keep their order.
      {{{"Beta", false, 0}, {"alfa", false, 0}, {"BETA", false, 0}, {"beta", false, 0}},
       {"alfa", "Beta", "BETA", "beta"}},
      // A proper prefix first.
      {{{"abc", false, 0}, {"ab", false, 0}, {"a", false, 0}}, {"a", "ab", "abc"}},
      // Accents compare by their UTF-8 bytes after the lower-case form:
      // á (C3 A1) comes after every ASCII letter, and Á goes with á.
      {{{"Árbol", false, 0}, {"zeta", false, 0}, {"arbol", false, 0}, {"ábaco", false, 0}},
       {"arbol", "zeta", "ábaco", "Árbol"}},
      {{{"Ñu", false, 0}, {"nube", false, 0}, {"ñandú", false, 0}}, {"nube", "ñandú", "Ñu"}},
      {{{"ΩMEGA", false, 0}, {"ωa", false, 0}}, {"ωa", "ΩMEGA"}},
  };
  for (const auto& c : cases) {
    auto sorted = c.entries;
    std::stable_sort(sorted.begin(), sorted.end(), listing_order);
    EXPECT_EQ(names(sorted), c.sorted);
  }
}

TEST(ListingKey, FullLowerCase) {
  EXPECT_EQ(listing_key("ÁRBOL"), "árbol");
  EXPECT_EQ(listing_key("İ"), "i\xCC\x87");
  EXPECT_EQ(listing_key("ÑANDÚ"), "ñandú");
}

TEST(BuildListing, SortedFolderReadAndDrives) {
  test::ScratchDir dir;
  for (const char* f : {"b.txt", "a.txt", "Ábaco.txt"}) std::ofstream(dir / f) << "x";
  fs::create_directory(dir / "C");
  fs::create_directory(dir / "A");
  EXPECT_EQ(names(build_listing(dir.path().string())),
            (std::vector<std::string>{"A", "C", "a.txt", "b.txt", "Ábaco.txt"}));
  EXPECT_TRUE(build_listing((dir / "no-existe").string()).empty());
  EXPECT_TRUE(build_listing((dir / "a.txt").string()).empty());
  EXPECT_EQ(build_listing(""), (std::vector<DirEntry>{{"/", true, 0}}));
}

TEST(FitListing, KeepsTheEntriesThatFit) {
  FileMsg::Listing listing{"/p", {{"aaaa", false, 1}, {"bbbb", false, 2}, {"cccc", true, 0}}};
  const size_t whole = encode_file_msg(FileMsg(listing)).size();
  const struct {
    size_t max;
    size_t kept;
  } cases[] = {{whole, 3}, {whole + 100, 3}, {whole - 1, 2}, {22 + 21, 1}, {22 + 20, 0}, {0, 0}};
  for (const auto& c : cases) {
    auto cut = listing;
    EXPECT_EQ(fit_listing(cut, c.max), 3 - c.kept) << c.max;
    EXPECT_EQ(cut.entries.size(), c.kept) << c.max;
    if (c.kept > 0) {
      EXPECT_LE(encode_file_msg(FileMsg(cut)).size(), c.max);
    }
  }
}

}  // namespace
}  // namespace tarvo
