/*
 * Tests the host's configuration record from its JSON form, through loading, saving and
 * registration updates, to the copies held in memory. The fixture clears the environment names it
 * lists, points PROGRAMDATA and SystemRoot into a temporary directory and installs a small
 * icacls.exe script that logs its runs. Two literal JSON texts fix the written form and also serve
 * as files already on disk. Tests of failure compare the file's bytes as well as the error,
 * because a failed load or save must leave the old file as it was.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/srp.h"
#include "host/config/access_codes.h"
#include "host/config/data_folder.h"
#include "host/config/host_config.h"

using namespace tarvo;
namespace fs = std::filesystem;

namespace {

// What SetUp saves and clears and TearDown restores. A name that a test sets but that is missing
// here would leak into the tests after it, so add it to this list first.
const char* const kEnvNames[] = {"PROGRAMDATA", "TARVO_SERVER", "TARVO_SERVER_PUBKEY",
                                 "COMPUTERNAME", "HOSTNAME",    "APPDATA",
                                 "USERPROFILE",  "SystemRoot",  "USERNAME",
                                 "USERDOMAIN"};

// A file that cannot be opened reads as an empty string, not as an error, so tests compare against
// known content.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes the parent folders too, so a test can place host.json before the host has ever created its
// folder. Old content is cut off first.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Does not follow links: the mode is that of the entry at the path, not of what it points to.
mode_t file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted, because directory order is unspecified. Names starting with a dot are listed as well, so
// a leftover temporary file shows up whatever it is called.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A private PROGRAMDATA, SystemRoot (with a recording icacls.exe) and
// environment for each test; everything is put back afterwards.
class HostConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kEnvNames) {
      const char* v = std::getenv(n);
      // nullopt stands for a variable that was not set, which is kept apart from one set to an
      // empty string so that TearDown can restore either state exactly.
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
      env_unset(n);
    }
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarvo-hostcfg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    programdata_ = root_ / "ProgramData";
    fs::create_directories(programdata_);
    env_set("PROGRAMDATA", programdata_.string());

    const fs::path sys32 = root_ / "Windows" / "System32";
    fs::create_directories(sys32);
    icacls_log_ = root_ / "icacls.log";
    // Appends its arguments as one line per run, which is what icacls_runs counts.
    write_file(sys32 / "icacls.exe",
               "#!/bin/sh\necho \"$*\" >> '" + icacls_log_.string() + "'\n");
    // The script was written as a plain data file; it needs the execute bit before it can be
    // started.
    fs::permissions(sys32 / "icacls.exe", fs::perms::owner_all);
    env_set("SystemRoot", (root_ / "Windows").string());
  }

  void TearDown() override {
    for (const auto& [n, v] : saved_) {
      if (v)
        env_set(n.c_str(), *v);
      else
        env_unset(n.c_str());
    }
    // The error_code forms do not throw, so a cleanup that fails cannot turn a passing test into a
    // failing one. Permissions are widened first so that the root can be emptied.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  fs::path host_dir() const { return programdata_ / "tarvo"; }
  fs::path host_json() const { return host_dir() / "host.json"; }
  // One line per run. If the script never ran there is no log, the stream fails at once and the
  // count is 0.
  int icacls_runs() const {
    std::ifstream in(icacls_log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Values picked to strain the JSON form: a letter outside ASCII, both byte limits 0 and 255, and
  // a reclaim with a quote, a backslash, a line feed and the control character 1. clear_password
  // stays unset, so the record can be compared directly with one read back from a file.
  static HostConfig sample() {
    HostConfig c;
    c.server_url = "wss://señal.example:443/ws";
    c.device_id = "123 456 789";
    c.srp_salt = {0, 1, 255};
    c.srp_verifier = {7};
    c.server_pubkey = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
    c.reclaim = "r\"e\\c\n\x01";
    return c;
  }

  fs::path root_, programdata_, icacls_log_;
  std::map<std::string, std::optional<std::string>> saved_;
};

constexpr std::string_view kSampleJson =
    "{\n"
    "  \"server_url\": \"wss://señal.example:443/ws\",\n"
    "  \"device_id\": \"123 456 789\",\n"
    "  \"srp_salt\": [\n"
    "    0,\n"
    "    1,\n"
    "    255\n"
    "  ],\n"
    "  \"srp_verifier\": [\n"
    "    7\n"
    "  ],\n"
    "  \"server_pubkey\": \"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo\",\n"
    "  \"reclaim\": \"r\\\"e\\\\c\\n\\u0001\"\n"
    "}";

// Unset optional members are written as null and not left out, and an empty array stays on one
// line as [].
constexpr std::string_view kMinimalJson =
    "{\n"
    "  \"server_url\": \"ws://127.0.0.1:9000\",\n"
    "  \"device_id\": null,\n"
    "  \"srp_salt\": [],\n"
    "  \"srp_verifier\": [],\n"
    "  \"server_pubkey\": null,\n"
    "  \"reclaim\": null\n"
    "}";

}  // namespace

// ---- The file form ----------------------------------------------------------

TEST_F(HostConfigTest, WrittenFormIsByteExact) {
  HostConfig c = sample();
  // Set so that the comparison with kSampleJson, which has no such member, fails if the clear
  // password ever reaches the text.
  c.clear_password = "NEVERWRITTEN";
  EXPECT_EQ(host_config_json(c), kSampleJson);

  HostConfig minimal;
  minimal.server_url = "ws://127.0.0.1:9000";
  EXPECT_EQ(host_config_json(minimal), kMinimalJson);

  ASSERT_TRUE(save_host_config(c));
  EXPECT_EQ(read_file(host_json()), kSampleJson);
}

TEST_F(HostConfigTest, RoundTripsThroughTheFileForm) {
  HostConfig c = sample();
  // Grows the salt from 3 to 16 bytes by adding 13 zeros after 0, 1, 255, so trailing zeros must
  // survive the round trip.
  c.srp_salt.resize(16);
  c.srp_verifier.assign(256, 0x5a);
  auto back = parse_host_config(host_config_json(c));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, c);

  // server_url is an empty string here. It is still written, so reading finds the required member
  // and accepts it: the check is for presence, not for content.
  HostConfig minimal;
  back = parse_host_config(host_config_json(minimal));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, minimal);

  // A stored clear_password member is never taken in.
  back = parse_host_config(
      R"({"server_url":"u","srp_salt":[],"srp_verifier":[],"clear_password":"X"})");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->clear_password);
}

TEST_F(HostConfigTest, ReadingAcceptsWhatTheRulesAllow) {
  struct Case {
    const char* text;
    HostConfig expected;
  };
  HostConfig base;
  base.server_url = "u";
  HostConfig with_bytes = base;
  with_bytes.srp_salt = {0, 255};
  with_bytes.srp_verifier = std::vector<uint8_t>(300, 1);
  HostConfig full = base;
  full.device_id = "d";
  // An empty string is a present key and must come back as one, not as nullopt.
  full.server_pubkey = "";
  full.reclaim = "r";
  std::string long_array = "[";
  // A comma goes before each element but the first, giving 300 ones: more than the 256 bytes of
  // the largest real verifier.
  for (int i = 0; i < 300; ++i) long_array += i ? ",1" : "1";
  long_array += "]";
  // Named so that it outlives the table: the row keeps only the pointer from c_str(). The members
  // are also in reverse order.
  const std::string long_case =
      R"({"srp_verifier":)" + long_array + R"(,"srp_salt":[0,255],"server_url":"u"})";

  const std::vector<Case> cases = {
      // Optional members missing, or null.
      {R"({"server_url":"u","srp_salt":[],"srp_verifier":[]})", base},
      {R"({"server_url":"u","device_id":null,"srp_salt":[],"srp_verifier":[],)"
       R"("server_pubkey":null,"reclaim":null})",
       base},
      // Any order, unknown members (even repeated, of any type) ignored,
      // white space around the object.
      {" \t\r\n{\"reclaim\":\"r\",\"x\":1,\"x\":[{}],\"server_pubkey\":\"\",\"srp_verifier\":[],"
       "\"device_id\":\"d\",\"srp_salt\":[],\"server_url\":\"u\",\"Server_url\":5}\n \t\r\n",
       full},
      // Byte arrays: 0 and 255 are the limits; the length is not checked.
      {long_case.c_str(), with_bytes},
  };
  // Each text is compared as a whole record, so an unknown member that leaked into a known one,
  // such as Server_url with its capital letter, would show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_host_config(c.text);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST_F(HostConfigTest, ReadingRefusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and name the last character read. For a duplicate that is the closing
  // quote of the second name: in the row with two server_url members, the brace is column 1, the
  // first pair ends at 17, the comma is 18 and the second name fills 19 to 30. A missing member is
  // noticed only at the closing brace. A null error marks a syntax error, whose wording is left
  // open.
  const std::vector<Case> cases = {
      {"{\"server_url\":\"u\",\"srp_salt\":[]\n}", "missing field `srp_verifier` at line 2 column 1"},
      {R"({"srp_salt":[],"srp_verifier":[]})", "missing field `server_url` at line 1 column 33"},
      {R"({"server_url":"u","srp_verifier":[]})", "missing field `srp_salt` at line 1 column 36"},
      {R"({"server_url":"u","server_url":"v","srp_salt":[],"srp_verifier":[]})",
       "duplicate field `server_url` at line 1 column 30"},
      {R"({"server_url":"u","srp_salt":[],"srp_verifier":[],"reclaim":null,"reclaim":"r"})",
       "duplicate field `reclaim` at line 1 column 74"},
      // A duplicate is found where it stands, before the missing member.
      {R"({"device_id":"a","device_id":"b"})", "duplicate field `device_id` at line 1 column 28"},
      {R"({"server_url":"u","srp_salt":[256],"srp_verifier":[]})",
       "invalid value: integer `256`, expected u8 at line 1 column "},
      {R"({"server_url":"u","srp_salt":[-1],"srp_verifier":[]})",
       "invalid value: integer `-1`, expected u8 at line 1 column "},
      {R"({"server_url":"u","srp_salt":[1.0],"srp_verifier":[]})",
       "invalid type: floating point `1`, expected u8 at line 1 column "},
      {R"({"server_url":"u","srp_salt":["1"],"srp_verifier":[]})",
       "invalid type: string \"1\", expected u8 at line 1 column 33"},
      {R"({"server_url":"u","srp_salt":null,"srp_verifier":[]})",
       "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"server_url":"u","srp_salt":[],"srp_verifier":"AAEC"})",
       "invalid type: string \"AAEC\", expected a sequence at line 1 column 53"},
      {R"({"server_url":null,"srp_salt":[],"srp_verifier":[]})",
       "invalid type: null, expected a string at line 1 column 18"},
      {R"({"server_url":"u","device_id":5,"srp_salt":[],"srp_verifier":[]})",
       "invalid type: integer `5`, expected a string at line 1 column "},
      {R"(["server_url"])", "invalid type: sequence, expected struct HostConfig at line 1 column 14"},
      {R"({"server_url":"u","srp_salt":[],"srp_verifier":[]} x)", nullptr},
      {R"({"server_url":"u","srp_salt":[],"srp_verifier":[]}{})", nullptr},
      {"{\n  \"server_url\": \"u\",\n  \"srp_salt\": [1,,2]\n}", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_host_config(c.text);
    ASSERT_FALSE(r);
    // An expected text that stops after "column " leaves the number open and is compared as a
    // prefix; the others must match in full.
    if (c.error && std::string_view(c.error).ends_with("column ")) {
      // Numbers: the column where the reader stopped, give or take its look-ahead.
      EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << r.error().display();
    } else if (c.error) {
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      // Syntax errors come from the JSON reader, with line and column.
      EXPECT_NE(r.error().display().find("line"), std::string::npos) << r.error().display();
      EXPECT_NE(r.error().display().find("column"), std::string::npos) << r.error().display();
    }
  }
  auto r = parse_host_config("{\n  \"server_url\": \"u\",\n  \"srp_salt\": [1,,2]\n}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("line 3"), std::string::npos) << r.error().display();
}

// ---- Loading ------------------------------------------------------------------

TEST_F(HostConfigTest, PathFollowsProgramData) {
  EXPECT_EQ(host_config_path(), programdata_ / "tarvo" / "host.json");
  // Without the variable (or with one that is not valid UTF-8) the file
  // and the logs share one absolute folder, whatever the working folder.
  env_unset("PROGRAMDATA");
  EXPECT_EQ(host_config_path(), fs::path("/var/lib/tarvo/host.json"));
  EXPECT_EQ(host_config_path().parent_path(), host_data_folder());
  // The bytes FF and FE occur in no valid UTF-8 text, so the value cannot be decoded and counts as
  // unset.
  env_set("PROGRAMDATA", "\xff\xfe");
  EXPECT_EQ(host_config_path(), fs::path("/var/lib/tarvo/host.json"));
}

// Nothing exists beforehand but PROGRAMDATA itself, so this one call makes the folder, the
// password, the salt, the verifier and the file.
TEST_F(HostConfigTest, FirstRunCreatesTheFileWithANewPassword) {
  auto loaded = load_host_config();
  ASSERT_TRUE(loaded) << loaded.error().display();
  const HostConfig& c = *loaded;
  // The clear password exists only in the record returned by the load that made it. It has to be
  // shown to the user from there, as no later load can give it back.
  ASSERT_TRUE(c.clear_password);
  ASSERT_EQ(c.clear_password->size(), 12u);
  for (char ch : *c.clear_password) EXPECT_NE(kCodeAlphabet.find(ch), std::string_view::npos);
  EXPECT_EQ(c.srp_salt.size(), 16u);
  // Ties the three values together: the password handed out is the one that the stored salt and
  // verifier belong to.
  EXPECT_EQ(c.srp_verifier, srp::srp_verifier_for(c.srp_salt, *c.clear_password));
  EXPECT_EQ(c.server_url, "ws://127.0.0.1:9000");
  EXPECT_FALSE(c.server_pubkey);
  EXPECT_FALSE(c.device_id);
  EXPECT_FALSE(c.reclaim);

  const std::string text = read_file(host_json());
  EXPECT_EQ(text, host_config_json(c));
  EXPECT_NE(text.find("\"device_id\": null"), std::string::npos);
  EXPECT_NE(text.find("\"reclaim\": null"), std::string::npos);
  // The file is searched for the password itself, so it would be found under any member name.
  EXPECT_EQ(text.find(*c.clear_password), std::string::npos);
  EXPECT_EQ(file_mode(host_json()), 0600u);
  EXPECT_EQ(folder_entries(host_dir()), std::vector<std::string>{"host.json"});

  // The second load reads the same record, without the clear password.
  auto again = load_host_config();
  ASSERT_TRUE(again) << again.error().display();
  // Apart from the clear password, what was returned on the first run and what was stored must be
  // the same.
  HostConfig expected = c;
  expected.clear_password.reset();
  EXPECT_EQ(*again, expected);
}

TEST_F(HostConfigTest, FirstRunTakesServerAndKeyFromTheEnvironment) {
  env_set("TARVO_SERVER", "wss://relay.example/ws");
  env_set("TARVO_SERVER_PUBKEY", "KEY");
  auto c = load_host_config();
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->server_url, "wss://relay.example/ws");
  EXPECT_EQ(c->server_pubkey, "KEY");
  auto on_disk = read_host_config_file(host_json());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->server_url, "wss://relay.example/ws");
  EXPECT_EQ(on_disk->server_pubkey, "KEY");
}

TEST_F(HostConfigTest, EnvironmentOverridesChangeTheRecordNotTheFile) {
  write_file(host_json(), kSampleJson);
  // Here nullopt means the variable is not set. That differs from an empty string, which does
  // override: an empty server replaces the stored address with an empty one.
  struct Case {
    std::optional<std::string> server, pubkey;
    std::string want_server;
    std::optional<std::string> want_pubkey;
  };
  const HostConfig s = sample();
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, s.server_url, s.server_pubkey},
      {"ws://localhost:1", std::nullopt, "ws://localhost:1", s.server_pubkey},
      {std::nullopt, "", s.server_url, std::string()},  // empty: a present, empty key
      {"", "K", "", "K"},
      {"\xff", "\xc3", s.server_url, s.server_pubkey},  // not valid UTF-8: ignored
  };
  for (const auto& c : cases) {
    // Rows share the process environment, so a value left by the row before must be unset and not
    // just skipped.
    if (c.server) env_set("TARVO_SERVER", *c.server); else env_unset("TARVO_SERVER");
    if (c.pubkey) env_set("TARVO_SERVER_PUBKEY", *c.pubkey); else env_unset("TARVO_SERVER_PUBKEY");
    auto r = load_host_config();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->server_url, c.want_server);
    EXPECT_EQ(r->server_pubkey, c.want_pubkey);
    EXPECT_FALSE(r->clear_password);
    EXPECT_EQ(r->device_id, s.device_id);
    // Checked after each row: an override applies to the returned record, and loading alone does
    // not write it back.
    EXPECT_EQ(read_file(host_json()), kSampleJson);
  }

  // Saving an overridden record writes the override into the file.
  env_set("TARVO_SERVER", "ws://localhost:2");
  auto r = load_host_config();
  ASSERT_TRUE(r);
  ASSERT_TRUE(save_host_config(*r));
  // Cleared before reading, so the address found below can only have come from the file.
  env_unset("TARVO_SERVER");
  auto on_disk = read_host_config_file(host_json());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->server_url, "ws://localhost:2");
}

TEST_F(HostConfigTest, UnreadableOrUnparsableFileIsReportedAndKept) {
  // A directory where the file should be: the read fails, for root as well.
  fs::create_directories(host_json());
  write_file(host_json() / "keep", "x");
  auto r = load_host_config();
  ASSERT_FALSE(r);
  // A directory can be opened for reading on Linux, but read then fails with error 21. File
  // permissions would not do for this test, since root passes them.
  EXPECT_EQ(r.error().display(), "read: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(host_json()));
  EXPECT_EQ(read_file(host_json() / "keep"), "x");
  fs::remove_all(host_json());

  // The host folder is a file: not "missing", so nothing is created.
  fs::remove_all(host_dir());
  // The path below it then cannot exist either, yet this must not be taken for a first run:
  // creating a new password here would hide the real trouble.
  write_file(host_dir(), "not a folder");
  r = load_host_config();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no se confía en la carpeta " + host_dir().string() + ": no es una carpeta");
  EXPECT_EQ(read_file(host_dir()), "not a folder");
  fs::remove(host_dir());

  const std::string broken = "{\n  \"server_url\": \"u\",\n  \"srp_salt\": [\n";
  write_file(host_json(), broken);
  r = load_host_config();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("line 4"), std::string::npos) << r.error().display();
  EXPECT_EQ(read_file(host_json()), broken);

  // Sound JSON with a required member missing. It is reported rather than filled in, since a new
  // verifier would silently change the password.
  const std::string no_verifier = R"({"server_url":"u","srp_salt":[]})";
  write_file(host_json(), no_verifier);
  r = load_host_config();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "missing field `srp_verifier` at line 1 column 32");
  EXPECT_EQ(read_file(host_json()), no_verifier);
}

// ---- Saving -------------------------------------------------------------------

TEST_F(HostConfigTest, SaveReplacesTheFileOwnerOnly) {
  write_file(host_json(), "old content, readable by all");
  // Wider than the 0600 expected afterwards, so the test fails if a save keeps the mode of the old
  // file.
  fs::permissions(host_json(), fs::perms(0644));
  ASSERT_TRUE(save_host_config(sample()));
  EXPECT_EQ(read_file(host_json()), kSampleJson);
  EXPECT_EQ(file_mode(host_json()), 0600u);
  EXPECT_EQ(folder_entries(host_dir()), std::vector<std::string>{"host.json"});

  // A symbolic link planted at the path is replaced, its target untouched.
  const fs::path target = root_ / "elsewhere";
  // Its content is checked again at the end: a save that opened the path for writing would follow
  // the link and overwrite this file.
  write_file(target, "target");
  fs::remove(host_json());
  fs::create_symlink(target, host_json());
  ASSERT_TRUE(save_host_config(sample()));
  EXPECT_FALSE(fs::is_symlink(host_json()));
  EXPECT_EQ(read_file(host_json()), kSampleJson);
  EXPECT_EQ(read_file(target), "target");
}

// Runs `f` while files may not grow past 16 bytes in this process: writes
// fail half-way with EFBIG, as on a full disk, for root as well.
template <class F>
auto with_tiny_file_size_limit(F f) {
  struct rlimit old {};
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this function has
  // to return what `f` gave.
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, write returns the error instead. It must be ignored before the limit drops and put
  // back after the limit is restored.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Starts from the old values so that only the soft limit changes. A lowered hard limit could not
  // be raised again without privileges.
  struct rlimit small = old;
  small.rlim_cur = 16;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so `f` should do the one call under test and return
  // normally: the two restoring calls come after it.
  auto r = f();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  return r;
}

TEST_F(HostConfigTest, FailedWriteLeavesTheOldFileWhole) {
  // Written before the limit applies. It differs from sample(), so the check below tells the old
  // content from a new or partly written one.
  write_file(host_json(), kMinimalJson);
  auto r = with_tiny_file_size_limit([&] { return save_host_config(sample()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no se pudo escribir " + host_json().string());
  // The message names the file and the cause names the system call that failed; display() joins
  // the two with a colon, as the first-run case below shows.
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"write: File too large (os error 27)"});
  EXPECT_EQ(read_file(host_json()), kMinimalJson);
  EXPECT_EQ(folder_entries(host_dir()), std::vector<std::string>{"host.json"}) << "temp file left";

  // A first run whose save fails ends with the save error and leaves no file.
  fs::remove(host_json());
  // With the file gone but the folder still there, the load takes the first-run path and fails at
  // its save. The caller gets no record, so no password is shown that was never stored.
  auto loaded = with_tiny_file_size_limit([&] { return load_host_config(); });
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(),
            "no se pudo escribir " + host_json().string() + ": write: File too large (os error 27)");
  EXPECT_TRUE(fs::is_empty(host_dir()));
}

TEST_F(HostConfigTest, FailedReplaceIsReportedAndCleansUp) {
  // The write itself succeeds here and only the last step fails, so this covers the cleanup of a
  // complete temporary file, where the size limit covers a partial one.
  fs::create_directories(host_json() / "sub");  // rename cannot replace a non-empty directory
  auto r = save_host_config(sample());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no se pudo escribir " + host_json().string());
  ASSERT_EQ(r.error().causes().size(), 1u);
  // Only the start is compared, which shows the step that failed without fixing the system's
  // reason.
  EXPECT_EQ(r.error().causes()[0].rfind("rename: ", 0), 0u) << r.error().causes()[0];
  // The one name left is the directory made above, so the temporary file has been removed.
  EXPECT_EQ(folder_entries(host_dir()), std::vector<std::string>{"host.json"});
  EXPECT_TRUE(fs::is_directory(host_json() / "sub"));

}

TEST_F(HostConfigTest, FolderIsCreatedAndRestrictedOnlyWhenMissing) {
  ASSERT_FALSE(fs::exists(host_dir()));
  ASSERT_TRUE(save_host_config(sample()));
  EXPECT_TRUE(fs::is_directory(host_dir()));
  // The count is of runs, not of successes: the first save creates the folder and restricts it
  // with a single call.
  EXPECT_EQ(icacls_runs(), 1);
  ASSERT_TRUE(save_host_config(sample()));
  EXPECT_EQ(icacls_runs(), 1) << "an existing folder is left as it is";
}

// ---- Registration update ---------------------------------------------------

TEST_F(HostConfigTest, RegistrationUpdateEditsTheFileWithTheEnvironmentsServer) {
  // Missing file: an error, and nothing is created.
  auto r = update_registration_in_file("111", std::string("rec"));
  // Unlike load_host_config, an update never starts a new record: an identifier without salt and
  // verifier would be of no use.
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(host_dir()));

  write_file(host_json(), kMinimalJson);
  // Both differ from what is in the file, so the update must store the overridden server along
  // with the new registration.
  env_set("TARVO_SERVER", "ws://override:1");
  env_set("TARVO_SERVER_PUBKEY", "OVERRIDE");
  ASSERT_TRUE(update_registration_in_file("111", std::string("rec")));
  auto c = read_host_config_file(host_json());
  ASSERT_TRUE(c) << c.error().display();
  // The record the host runs with is the one saved.
  EXPECT_EQ(c->server_url, "ws://override:1");
  EXPECT_EQ(c->server_pubkey, "OVERRIDE");
  EXPECT_EQ(c->device_id, "111");
  EXPECT_EQ(c->reclaim, "rec");
  EXPECT_EQ(file_mode(host_json()), 0600u);

  // No reclaim in the reply keeps the stored one.
  ASSERT_TRUE(update_registration_in_file("222", std::nullopt));
  c = read_host_config_file(host_json());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device_id, "222");
  EXPECT_EQ(c->reclaim, "rec");

  // A file that does not parse is reported and left alone.
  write_file(host_json(), "{");
  EXPECT_FALSE(update_registration_in_file("333", std::nullopt));
  EXPECT_EQ(read_file(host_json()), "{");
}

// ---- In-memory records ---------------------------------------------------------

TEST_F(HostConfigTest, SupportConfigIsMadeInMemoryOnly) {
  // Set to values that must not turn up: the server and key come from the arguments alone, unlike
  // in load_host_config.
  env_set("TARVO_SERVER", "ws://ignored:1");
  env_set("TARVO_SERVER_PUBKEY", "IGNORED");
  HostConfig c = new_support_config("wss://srv/ws", std::string("PUB"));
  ASSERT_TRUE(c.clear_password);
  // Shorter than the 12 characters of a stored host's password; salt and verifier are made in the
  // same way.
  EXPECT_EQ(c.clear_password->size(), 8u);
  for (char ch : *c.clear_password) EXPECT_NE(kCodeAlphabet.find(ch), std::string_view::npos);
  EXPECT_EQ(c.srp_salt.size(), 16u);
  EXPECT_EQ(c.srp_verifier, srp::srp_verifier_for(c.srp_salt, *c.clear_password));
  EXPECT_EQ(c.server_url, "wss://srv/ws");
  EXPECT_EQ(c.server_pubkey, "PUB");
  EXPECT_FALSE(c.device_id);
  EXPECT_FALSE(c.reclaim);
  // Not even the host folder may appear, so nothing of a support session outlives the process.
  EXPECT_TRUE(fs::is_empty(programdata_));

  HostConfig other = new_support_config("wss://srv/ws", std::nullopt);
  EXPECT_FALSE(other.server_pubkey);
  EXPECT_NE(other.srp_salt, c.srp_salt);
}

TEST_F(HostConfigTest, CloneCopiesAllSevenFields) {
  HostConfig c = sample();
  // sample() leaves just this member unset, so with it all seven hold a value, and a field
  // forgotten by the copy would make the comparison fail.
  c.clear_password = "ABCDEFGH";
  HostConfig copy = clone_host_config(c);
  EXPECT_EQ(copy, c);
  // Changes the original through a vector element, a string and an optional, to show that the copy
  // shares no storage with it.
  c.srp_salt[0] = 99;
  c.reclaim->clear();
  c.clear_password.reset();
  EXPECT_EQ(copy.srp_salt[0], 0);
  EXPECT_EQ(copy.reclaim, sample().reclaim);
  EXPECT_EQ(copy.clear_password, "ABCDEFGH");
}

TEST_F(HostConfigTest, ForgettingTheClearPasswordLeavesEverythingElse) {
  // Short and long passwords (held inside the string and on the heap), and a
  // record that has none.
  for (const std::optional<std::string>& password :
       {std::optional<std::string>("ABCDEFGH"), std::optional<std::string>(std::string(64, 'K')),
        std::optional<std::string>()}) {
    SCOPED_TRACE(password.value_or("(ninguna)"));
    HostConfig c = sample();
    c.clear_password = password;
    c.forget_clear_password();
    EXPECT_FALSE(c.clear_password);
    // sample() has no clear password, so equality means the other six fields came through
    // untouched.
    EXPECT_EQ(c, sample());
  }
}

TEST_F(HostConfigTest, SharedCredentialsCopyOnlySaltAndVerifier) {
  HostConfig c = sample();
  c.clear_password = "ABCDEFGH";
  // Taken while the record is still intact. What follows alters the record, and the shared object
  // must keep the values of this moment.
  const auto shared = share_srp_credentials(c);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->salt(), sample().srp_salt);
  EXPECT_EQ(shared->verifier(), sample().srp_verifier);
  // The shared copy does not follow the record, nor does the record's wipe
  // reach it.
  c.srp_salt[0] = 99;
  // Wiping also empties the vector, as the next line checks, so the record has no usable verifier
  // after this.
  wipe_bytes(c.srp_verifier);
  EXPECT_TRUE(c.srp_verifier.empty());
  EXPECT_EQ(shared->salt(), sample().srp_salt);
  EXPECT_EQ(shared->verifier(), sample().srp_verifier);
}

TEST_F(HostConfigTest, DisplayNameRules) {
  struct Case {
    std::optional<std::string> computername, hostname;
    std::string expected;
  };
  // COMPUTERNAME is tried before HOSTNAME, and the fixed name comes last. A value that is not
  // valid UTF-8 is passed over like an unset one, but an empty one is taken, so the result can be
  // an empty name.
  const std::vector<Case> cases = {
      {"PC-01", "linux-box", "PC-01"},
      {std::nullopt, "linux-box", "linux-box"},
      {"", "linux-box", ""},  // an empty value counts
      {"\xff", "linux-box", "linux-box"},
      {"\xff", "\xfe", "tarvo-host"},
      {std::nullopt, std::nullopt, "tarvo-host"},
      {"Equipo-Ñandú", std::nullopt, "Equipo-Ñandú"},
  };
  // Unsetting matters here: COMPUTERNAME from an earlier row would otherwise win over the HOSTNAME
  // that a later row is about.
  for (const auto& c : cases) {
    if (c.computername) env_set("COMPUTERNAME", *c.computername); else env_unset("COMPUTERNAME");
    if (c.hostname) env_set("HOSTNAME", *c.hostname); else env_unset("HOSTNAME");
    EXPECT_EQ(host_display_name(), c.expected);
  }
}

TEST_F(HostConfigTest, DataDirRules) {
  struct Case {
    std::optional<std::string> appdata, userprofile;
    std::optional<fs::path> expected;
  };
  // APPDATA comes first and USERPROFILE second, with the same subfolders added to either. An empty
  // APPDATA still wins, and joining to an empty path gives a relative one. Without a usable value
  // the result is nullopt, not a default folder.
  const std::vector<Case> cases = {
      {"/a", "/u", fs::path("/a") / "Merovia" / "tarvo"},
      {std::nullopt, "/u", fs::path("/u") / "Merovia" / "tarvo"},
      {"\xff", "/u", fs::path("/u") / "Merovia" / "tarvo"},
      {"", "/u", fs::path("Merovia") / "tarvo"},  // an empty value counts
      {std::nullopt, "\xff", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.appdata) env_set("APPDATA", *c.appdata); else env_unset("APPDATA");
    if (c.userprofile) env_set("USERPROFILE", *c.userprofile); else env_unset("USERPROFILE");
    EXPECT_EQ(data_dir(), c.expected);
  }
}

TEST_F(HostConfigTest, WriteDataFileCreatesFolderAndNeverReports) {
  // No data folder: nothing happens.
  write_data_file("consent.txt", std::string_view("x"));
  // Only the two folders from SetUp are there. icacls.log would be a third name, so this also
  // shows that no permission tool was run.
  EXPECT_EQ(folder_entries(root_), (std::vector<std::string>{"ProgramData", "Windows"}));

  env_set("APPDATA", (root_ / "Roaming").string());
  const fs::path file = root_ / "Roaming" / "Merovia" / "tarvo" / "consent.txt";
  // Three levels of folder are missing at this point, and the call has to make them all before it
  // writes.
  write_data_file("consent.txt", std::string_view("v1\n1700000000\n"));
  EXPECT_EQ(read_file(file), "v1\n1700000000\n");
  const std::vector<uint8_t> bytes = {'v', '2'};
  write_data_file("consent.txt", bytes);
  // Two bytes replace fourteen. The whole text is compared, so a write that left the tail of the
  // longer content would fail.
  EXPECT_EQ(read_file(file), "v2");
  EXPECT_EQ(folder_entries(file.parent_path()), std::vector<std::string>{"consent.txt"});

  // The folder cannot be made (a file stands in the way): silently nothing.
  write_file(root_ / "blocked", "file");
  // A regular file cannot hold subfolders, so creating the path fails. The caller gets no error;
  // the check that follows shows that the file in the way was left alone.
  env_set("APPDATA", (root_ / "blocked").string());
  write_data_file("consent.txt", std::string_view("x"));
  EXPECT_EQ(read_file(root_ / "blocked"), "file");
}
