// --install, --uninstall and --new-password against the simulated service
// manager in a scratch folder: their exact output, their errors, what they
// leave in the service database and in host.json, and the policy tool's
// command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/srp.h"
#include "host/config/access_codes.h"
#include "host/config/host_config.h"
#include "host/service/service_commands.h"
#include "platform/owned_file.h"
#include "platform/service/simulated_service_manager.h"
#include "tests/support/scratch.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::split_lines;
using test::write_file;

// The fixture exports this as TARVO_SERVER_PUBKEY, so kNoKey is expected only in the cases that
// unset the variable again.
constexpr const char* kKey = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE";
// Expected texts keep their final newline because several tests compare or concatenate raw output.
// Where output was split into lines first, the test adds the newline back before comparing.
constexpr const char* kInstalled = "Servicio 'tarvo-host' instalado. Arrancalo con:  sc start tarvo-host\n";
constexpr const char* kAlreadySet =
    "(la contraseña de acceso ya estaba configurada; para cambiarla: tarvo-host --new-password)\n";
constexpr const char* kNoKey =
    "AVISO: falta TARVO_SERVER_PUBKEY (clave pública del servidor): el host rechazará sesiones.\n";
constexpr const char* kPolicyOn =
    "Policy SoftwareSASGeneration=1 habilitada (el técnico puede mandar Ctrl+Alt+Supr).\n";
constexpr const char* kPolicyOff =
    "AVISO: no se pudo habilitar SoftwareSASGeneration; Ctrl+Alt+Supr remoto puede no funcionar.\n";

// host.json holds a salt and a verifier rather than the password, so the check derives a verifier
// again from the stored salt and the candidate. Comparing with a freshly salted verifier would
// prove nothing.
bool password_matches(const HostConfig& c, const std::string& password) {
  return srp::srp_verifier_for(c.srp_salt, password) == c.srp_verifier;
}

// Gives each test its own ProgramData, Windows folder and service database below one scratch
// folder, and collects what the commands print in `out`. Tests that run several commands clear
// `out` in between, since the print callback only appends.
class ServiceCommands : public ::testing::Test {
 protected:
  // The commands find host.json and reg.exe through these variables, so they must be set before a
  // test calls any command. A test that needs another location overrides them with a ScopedEnv of
  // its own.
  void SetUp() override {
    fs::create_directories(dir / "win" / "System32");
    env.set("PROGRAMDATA", (dir / "pd").string())
        .set("SystemRoot", (dir / "win").string())
        .set("TARVO_SERVER", "ws://127.0.0.1:9")
        .set("TARVO_SERVER_PUBKEY", kKey)
        .unset("USERNAME");
    // By default the policy tool succeeds, so an ordinary install ends with kPolicyOn.
    reg_tool(0);
  }

  // reg.exe stand-in: records its arguments, ends with `code`.
  void reg_tool(int code) {
    // The tool has to sit in System32 below the folder SystemRoot names, as that is where the
    // install step picks it up.
    const fs::path tool = dir / "win" / "System32" / "reg.exe";
    // The script finds its own folder through $0, so the record lands beside it whatever the
    // current folder is. Each argument gets its own line, and the redirection truncates, so only
    // the latest call is kept.
    write_file(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/reg-calls.txt\"\nexit " +
                         std::to_string(code) + "\n");
    ::chmod(tool.c_str(), 0755);
  }

  // The callbacks capture the fixture, so the result must not outlive the test. Output goes to
  // `out`, the executable path is the fixed `exe`, and the last callback, which receives a
  // duration, does nothing, so no real time passes there.
  ServiceCommandDeps deps() {
    return ServiceCommandDeps{manager, [this](std::string_view t) { out += t; },
                              [this]() -> Result<fs::path> { return exe; }, std::chrono::milliseconds(300),
                              [](std::chrono::milliseconds) {}};
  }

  // Folds three outcomes into nullopt: the read failed, it gave no content, or the content is
  // absent after uninstalling. Callers learn only whether a registration text could be read.
  std::optional<std::string> stored_registration() {
    auto text = read_owned_file(manager.folder() / "tarvo-host.service");
    if (!text || !*text) return std::nullopt;
    return **text;
  }

  // Must stay declared before `manager`, whose initializer builds its path from it; members are
  // initialized in declaration order and destroyed in reverse.
  test::ScratchDir dir;
  test::ScopedEnv env;
  SimulatedServiceManager manager{dir / "win" / "System32" / "config" / "services"};
  // The space is deliberate input: it forces quoting, so the registered command line has to read
  // "/opt/tarvo host/tarvo" --service with the quotes included.
  fs::path exe = "/opt/tarvo host/tarvo";
  std::string out;
};

TEST_F(ServiceCommands, InstallOnAMachineWithoutHostJson) {
  ASSERT_TRUE(install_service(deps()));
  const auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0] + "\n", kInstalled);
  EXPECT_EQ(lines[1], "");
  ASSERT_TRUE(lines[2].starts_with("Contraseña de acceso desatendido: ")) << lines[2];
  // The prefix length is counted in bytes by both size() and substr(), so the multi-byte ñ does
  // not shift the cut.
  const std::string password = lines[2].substr(std::string("Contraseña de acceso desatendido: ").size());
  EXPECT_EQ(lines[3], "Anotala ahora: no se guarda en claro. Para cambiarla: tarvo-host --new-password");
  EXPECT_EQ(lines[4] + "\n", kPolicyOn);
  ASSERT_EQ(password.size(), 12u);
  for (char c : password) EXPECT_NE(kCodeAlphabet.find(c), std::string_view::npos) << password;

  auto stored = read_host_config_file(dir / "pd" / "tarvo" / "host.json");
  ASSERT_TRUE(stored) << stored.error().display();
  // Ties the two outputs together: the password shown to the user must be the one whose verifier
  // was saved.
  EXPECT_TRUE(password_matches(*stored, password));
  EXPECT_EQ(stored->server_url, "ws://127.0.0.1:9");

  auto reg = stored_registration();
  ASSERT_TRUE(reg);
  // The quotes around the path are escaped twice, once for C++ and once for JSON. The stored text
  // therefore contains \" where the command line has a plain quote.
  for (const char* part : {"\"name\": \"tarvo-host\"", "\"display_name\": \"tarvo Host (Escritorio Remoto)\"",
                           "\"description\": \"Agente de escritorio remoto tarvo para acceso desatendido.\"",
                           "\"command_line\": \"\\\"/opt/tarvo host/tarvo\\\" --service\"",
                           "\"service_type\": 16", "\"start_type\": 2", "\"error_control\": 1"}) {
    EXPECT_NE(reg->find(part), std::string::npos) << part << "\n" << *reg;
  }
  // Compares the whole argument vector in order, so an extra, missing or merged argument fails
  // too.
  EXPECT_EQ(split_lines(read_file(dir / "win" / "System32" / "reg-calls.txt")),
            (std::vector<std::string>{"add", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                                      "/v", "SoftwareSASGeneration", "/t", "REG_DWORD", "/d", "1", "/f"}));
}

TEST_F(ServiceCommands, InstallWithAnExistingHostJsonKeepsItsPassword) {
  HostConfig c;
  c.server_url = "ws://127.0.0.1:9";
  const SrpVerifier v = make_srp_verifier("K7PQ3MXW9RTA");
  c.srp_salt = v.salt;
  c.srp_verifier = v.verifier;
  ASSERT_TRUE(save_host_config(c));
  // Keeps the file's exact text, so even a rewrite that preserved the password but changed another
  // byte would be noticed.
  const std::string before = read_file(dir / "pd" / "tarvo" / "host.json");

  ASSERT_TRUE(install_service(deps()));
  EXPECT_EQ(out, std::string(kInstalled) + kAlreadySet + kPolicyOn);
  EXPECT_EQ(read_file(dir / "pd" / "tarvo" / "host.json"), before);
}

TEST_F(ServiceCommands, InstallWarningsDoNotFailIt) {
  struct Case {
    const char* name;
    bool with_key;
    int reg_code;  // -1: no tool at all
    std::string tail;
  };
  const Case cases[] = {
      {"no server key", false, 0, std::string(kNoKey) + kPolicyOn},
      {"policy refused", true, 1, kPolicyOff},
      {"no policy tool", true, -1, kPolicyOff},
      {"both", false, 5, std::string(kNoKey) + kPolicyOff},
  };
  // Each case gets a new folder, environment and database; a host.json or registration left by the
  // previous case would change the output or make the install fail.
  for (const Case& c : cases) {
    test::ScratchDir fresh;
    test::ScopedEnv local;
    fs::create_directories(fresh / "win" / "System32");
    local.set("PROGRAMDATA", (fresh / "pd").string()).set("SystemRoot", (fresh / "win").string());
    if (!c.with_key) local.unset("TARVO_SERVER_PUBKEY");
    // With -1 no file is written, which covers a tool that cannot be started, as opposed to one
    // that runs and exits with 1 or 5. Both give the same warning and the install still succeeds.
    if (c.reg_code >= 0) {
      const fs::path tool = fresh / "win" / "System32" / "reg.exe";
      write_file(tool, "#!/bin/sh\nexit " + std::to_string(c.reg_code) + "\n");
      ::chmod(tool.c_str(), 0755);
    }
    SimulatedServiceManager m{fresh / "services"};
    std::string printed;
    // Built by hand because deps() is bound to the fixture's manager and `out`, not to this
    // case's.
    ServiceCommandDeps d{m, [&](std::string_view t) { printed += t; }, [this]() -> Result<fs::path> { return exe; },
                         std::chrono::milliseconds(300), [](std::chrono::milliseconds) {}};
    ASSERT_TRUE(install_service(d)) << c.name;
    // Only the end is compared, since a random password is printed earlier.
    EXPECT_TRUE(printed.ends_with(c.tail)) << c.name << ": " << printed;
  }
}

TEST_F(ServiceCommands, InstallWhenAlreadyInstalledFailsAndTouchesNothing) {
  ASSERT_TRUE(install_service(deps()));
  // Removing the file makes a side effect visible: if the second install got as far as creating a
  // password before failing, host.json would be back.
  fs::remove(dir / "pd" / "tarvo" / "host.json");
  out.clear();
  Status again = install_service(deps());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "CreateServiceW: El servicio especificado ya existe. (0x80070431)");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(dir / "pd" / "tarvo" / "host.json"));
}

TEST_F(ServiceCommands, InstallWithoutRightsOnTheDatabaseFailsAtOnce) {
  // A database folder that is a link is nobody's to trust.
  fs::create_directories(dir / "elsewhere");
  // The parent has to exist before the link can be created in the database's place.
  fs::create_directories(manager.folder().parent_path());
  fs::create_directory_symlink(dir / "elsewhere", manager.folder());
  Status s = install_service(deps());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().display().starts_with("OpenSCManagerW: Acceso denegado. (0x80070005)"))
      << s.error().display();
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(dir / "pd" / "tarvo" / "host.json"));
}

TEST_F(ServiceCommands, UninstallRemovesTheRegistrationOnly) {
  ASSERT_TRUE(install_service(deps()));
  const std::string config = read_file(dir / "pd" / "tarvo" / "host.json");
  out.clear();
  ASSERT_TRUE(uninstall_service(deps()));
  EXPECT_EQ(out, "Servicio 'tarvo-host' desinstalado.\n");
  EXPECT_FALSE(stored_registration());
  EXPECT_EQ(read_file(dir / "pd" / "tarvo" / "host.json"), config);
  // It can be installed again.
  out.clear();
  // This install finds the host.json that uninstalling left behind, and the registration name is
  // free again.
  EXPECT_TRUE(install_service(deps()));
}

TEST_F(ServiceCommands, UninstallWhenNotInstalledFailsAndPrintsNothing) {
  Status s = uninstall_service(deps());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(),
            "OpenServiceW: El servicio especificado no existe como servicio instalado. (0x80070424)");
  EXPECT_EQ(out, "");
}

TEST_F(ServiceCommands, NewPasswordReplacesOnlyTheVerifier) {
  struct Case {
    const char* name;
    bool existing;
  };
  // Both cases call the command without installing first, so setting a password does not depend on
  // a registered service.
  for (const Case& c : {Case{"fresh machine", false}, Case{"existing host.json", true}}) {
    test::ScratchDir fresh;
    test::ScopedEnv local;
    local.set("PROGRAMDATA", (fresh / "pd").string()).set("TARVO_SERVER", "ws://127.0.0.1:7777");
    HostConfig before;
    if (c.existing) {
      before.server_url = "ws://127.0.0.1:1";
      before.device_id = "123456789";
      before.reclaim = "r-1";
      const SrpVerifier v = make_srp_verifier("OLDPASSWORD2");
      before.srp_salt = v.salt;
      before.srp_verifier = v.verifier;
      ASSERT_TRUE(save_host_config(before));
    }
    std::vector<std::string> passwords;
    // Two runs show that a later password replaces the earlier one: afterwards the second must
    // match the file and the first must not.
    for (int run = 0; run < 2; ++run) {
      out.clear();
      ASSERT_TRUE(set_new_password(deps())) << c.name;
      const auto lines = split_lines(out);
      ASSERT_EQ(lines.size(), 2u) << out;
      ASSERT_TRUE(lines[0].starts_with("Nueva contraseña de acceso: ")) << lines[0];
      passwords.push_back(lines[0].substr(std::string("Nueva contraseña de acceso: ").size()));
      EXPECT_EQ(lines[1], "(no queda guardada en claro; anotala ahora)");
      EXPECT_EQ(passwords.back().size(), 12u);
    }
    EXPECT_NE(passwords[0], passwords[1]) << c.name;
    auto stored = read_host_config_file(fresh / "pd" / "tarvo" / "host.json");
    ASSERT_TRUE(stored) << c.name;
    EXPECT_TRUE(password_matches(*stored, passwords[1])) << c.name;
    EXPECT_FALSE(password_matches(*stored, passwords[0])) << c.name;
    // The address in the environment wins over the stored one: the existing file said port 1 and
    // ends up with 7777, while device_id and reclaim are kept.
    EXPECT_EQ(stored->server_url, "ws://127.0.0.1:7777") << c.name;
    if (c.existing) {
      EXPECT_FALSE(password_matches(*stored, "OLDPASSWORD2"));
      EXPECT_EQ(stored->device_id, before.device_id);
      EXPECT_EQ(stored->reclaim, before.reclaim);
    }
  }
}

TEST_F(ServiceCommands, NewPasswordInAFolderNobodyTrustsFails) {
  fs::create_directories(dir / "pd");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "other", dir / "pd" / "tarvo");
  Status s = set_new_password(deps());
  ASSERT_FALSE(s);
  EXPECT_EQ(out, "");
  // Looks at the link's target, where the file would have appeared had the command written through
  // the link.
  EXPECT_FALSE(fs::exists(dir / "other" / "host.json"));
}

TEST(ServiceCommandLine, ThePathIsQuotedByTheWindowsRulesWhenItMustBe) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/tarvo", "/usr/bin/tarvo --service"},
      {"C:\\Program Files\\tarvo\\tarvo.exe", "\"C:\\Program Files\\tarvo\\tarvo.exe\" --service"},
      {"/opt/a\tb/tarvo", "\"/opt/a\tb/tarvo\" --service"},
      {"/opt/a\nb/tarvo", "\"/opt/a\nb/tarvo\" --service"},
      {"/opt/a\vb/tarvo", "\"/opt/a\vb/tarvo\" --service"},
      {"/opt/say\"hi\"/tarvo", "\"/opt/say\\\"hi\\\"/tarvo\" --service"},
      {"C:\\dir\\\"x", "\"C:\\dir\\\\\\\"x\" --service"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\" --service"},
      {"C:\\a\\\\b", "C:\\a\\\\b --service"},
  };
  for (const auto& [path, line] : cases) EXPECT_EQ(service_command_line(path), line) << path;
}

}  // namespace
}  // namespace tarvo
