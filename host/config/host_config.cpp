#include "host/config/host_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "base/env.h"
#include "base/unique_fd.h"
#include "core/srp.h"
#include "host/config/access_codes.h"
#include "host/config/logging.h"
#include "platform/owned_file.h"
#include "proto/strict_json.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// Missing file vs. any other failure, so the loader can tell them apart.
struct ReadOutcome {
  bool missing = false;
  std::string bytes;
};

// The file must be our own: a folder that was closed to others only now may
// still hold what they put there before, and a link could lead anywhere.
Result<ReadOutcome> read_whole_file(const fs::path& path) {
  auto read = read_owned_file(path);
  if (!read) return read.error();
  if (!*read) return ReadOutcome{true, {}};
  return ReadOutcome{false, std::move(**read)};
}

std::string temp_name_for(const fs::path& path) {
  uint8_t r[8];
  srp::random_bytes(r);
  std::string name = "." + path.filename().string() + ".tmp-";
  for (uint8_t b : r) name += fmt::format("{:02x}", b);
  return name;
}

// Replaces `path` by a file holding exactly `bytes`, mode 0600: the bytes go
// to a fresh temporary file beside it, are flushed to the disk, and the
// temporary file is then renamed over the old one. Readers see either the
// old or the new content, never a truncated file. The error names the
// failed call.
Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = folder / temp_name_for(path);
    // O_EXCL | O_NOFOLLOW: never write through something planted under the name.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(errno_error("open", errno));
  }
  if (fd < 0) return fail(errno_error("open", EEXIST));
  UniqueFd f(fd);
  auto abandon = [&](std::string_view call, int err) -> Status {
    ::unlink(tmp.c_str());
    return fail(errno_error(call, err));
  };
  // The umask may have taken bits away but must not decide the final mode.
  if (::fchmod(f.get(), 0600) != 0) return abandon("fchmod", errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(f.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(f.get()) != 0) return abandon("fsync", errno);
  if (f.close_now() != 0) return abandon("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  // Make the rename itself durable; the new content is in place either way.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return ok();
}

void append_optional_string(std::string& out, const std::optional<std::string>& v) {
  if (v)
    append_json_string(out, *v);
  else
    out += "null";
}

void append_byte_array(std::string& out, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < bytes.size(); ++i) {
    out += "    ";
    out += std::to_string(bytes[i]);
    if (i + 1 < bytes.size()) out += ',';
    out += '\n';
  }
  out += "  ]";
}

Result<std::vector<uint8_t>> read_byte_array(const JsonValue& v) {
  auto items = json_get_array(v);
  if (!items) return items.error();
  std::vector<uint8_t> out;
  out.reserve((*items)->size());
  for (const auto& item : **items) {
    auto b = json_get_uint(item, 255, "u8");
    if (!b) return b.error();
    out.push_back(static_cast<uint8_t>(*b));
  }
  return out;
}

Result<std::optional<std::string>> read_optional_string(const JsonValue& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = json_get_string(v);
  if (!s) return s.error();
  return std::optional<std::string>(std::move(*s));
}

void apply_env_overrides(HostConfig& config) {
  if (auto url = env_var("TARVO_SERVER")) config.server_url = std::move(*url);
  if (auto key = env_var("TARVO_SERVER_PUBKEY")) config.server_pubkey = std::move(*key);
}

Error write_error(const fs::path& path, const Error& cause) {
  return Error(fmt::format("no se pudo escribir {}", path.string())).caused_by(cause.display());
}

}  // namespace

fs::path host_config_path() { return host_data_folder() / "host.json"; }

std::string host_config_json(const HostConfig& c) {
  std::string out = "{\n  \"server_url\": ";
  append_json_string(out, c.server_url);
  out += ",\n  \"device_id\": ";
  append_optional_string(out, c.device_id);
  out += ",\n  \"srp_salt\": ";
  append_byte_array(out, c.srp_salt);
  out += ",\n  \"srp_verifier\": ";
  append_byte_array(out, c.srp_verifier);
  out += ",\n  \"server_pubkey\": ";
  append_optional_string(out, c.server_pubkey);
  out += ",\n  \"reclaim\": ";
  append_optional_string(out, c.reclaim);
  out += "\n}";
  return out;
}

Result<HostConfig> parse_host_config(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return fail(json_invalid_type(*doc, "struct HostConfig"));

  // Members are taken in document order, as a streaming reader meets them: a
  // repeated name fails where it repeats, a bad value where it stands, and
  // missing members are reported once the whole object has been read.
  enum Field { kServerUrl, kDeviceId, kSalt, kVerifier, kPubkey, kReclaim, kFieldCount };
  static constexpr std::string_view kNames[kFieldCount] = {
      "server_url", "device_id", "srp_salt", "srp_verifier", "server_pubkey", "reclaim"};
  bool seen[kFieldCount] = {};
  HostConfig c;
  for (const JsonMember& m : doc->members()) {
    int field = -1;
    for (int i = 0; i < kFieldCount; ++i)
      if (m.name == kNames[i]) field = i;
    if (field < 0) continue;
    if (seen[field]) return fail(json_duplicate_field(m.name, m.name_pos));
    seen[field] = true;
    switch (field) {
      case kServerUrl: {
        auto s = json_get_string(m.value);
        if (!s) return s.error();
        c.server_url = std::move(*s);
        break;
      }
      case kSalt:
      case kVerifier: {
        auto b = read_byte_array(m.value);
        if (!b) return b.error();
        (field == kSalt ? c.srp_salt : c.srp_verifier) = std::move(*b);
        break;
      }
      default: {
        auto s = read_optional_string(m.value);
        if (!s) return s.error();
        (field == kDeviceId ? c.device_id : field == kPubkey ? c.server_pubkey : c.reclaim) =
            std::move(*s);
        break;
      }
    }
  }
  for (int required : {kServerUrl, kSalt, kVerifier})
    if (!seen[required]) return fail(json_missing_field(kNames[required], doc->pos()));
  return c;
}

Result<HostConfig> read_host_config_file(const fs::path& path) {
  auto read = read_whole_file(path);
  if (!read) return read.error();
  if (read->missing) return fail(errno_error("open", ENOENT));
  return parse_host_config(read->bytes);
}

Result<HostConfig> load_host_config() {
  const fs::path path = host_config_path();
  // Nothing is read from a folder someone else controls.
  if (auto trusted = check_host_folder(path.parent_path()); !trusted) return trusted.error();
  auto read = read_whole_file(path);
  if (!read) return read.error();
  if (read->missing) {
    HostConfig c;
    c.clear_password = random_code(12);
    auto made = make_srp_verifier(*c.clear_password);
    c.srp_salt = std::move(made.salt);
    c.srp_verifier = std::move(made.verifier);
    c.server_url = env_var("TARVO_SERVER").value_or(std::string(kDefaultServerUrl));
    c.server_pubkey = env_var("TARVO_SERVER_PUBKEY");
    if (auto saved = save_host_config(c); !saved) return saved.error();
    return c;
  }
  auto parsed = parse_host_config(read->bytes);
  if (!parsed) return parsed.error();
  apply_env_overrides(*parsed);
  return parsed;
}

Status save_host_config(const HostConfig& config) {
  const fs::path path = host_config_path();
  if (auto trusted = create_host_folder(path.parent_path()); !trusted) return trusted.error();
  if (auto w = write_file_atomically(path, host_config_json(config)); !w)
    return fail(write_error(path, w.error()));
  return ok();
}

Status update_registration_in_file(const std::string& device_id,
                                   const std::optional<std::string>& reclaim) {
  const fs::path path = host_config_path();
  if (auto trusted = check_host_folder(path.parent_path()); !trusted) return trusted.error();
  auto config = read_host_config_file(path);
  if (!config) return config.error();
  // The record the host runs with is the file with the environment's server
  // and key on it, and saving that record keeps them: the next run finds
  // the server it registered with even without the environment.
  apply_env_overrides(*config);
  config->device_id = device_id;
  if (reclaim) config->reclaim = *reclaim;
  return save_host_config(*config);
}

HostConfig new_support_config(std::string server_url, std::optional<std::string> server_pubkey) {
  HostConfig c;
  c.clear_password = random_code(8);
  auto made = make_srp_verifier(*c.clear_password);
  c.srp_salt = std::move(made.salt);
  c.srp_verifier = std::move(made.verifier);
  c.server_url = std::move(server_url);
  c.server_pubkey = std::move(server_pubkey);
  return c;
}

// Every field is a value, so the default copy is the deep one; a field added
// later is copied without anyone having to remember it here.
HostConfig clone_host_config(const HostConfig& config) { return config; }

void HostConfig::forget_clear_password() {
  if (clear_password && !clear_password->empty()) OPENSSL_cleanse(clear_password->data(), clear_password->size());
  clear_password.reset();
}

std::shared_ptr<const SrpCredentials> share_srp_credentials(const HostConfig& config) {
  return std::make_shared<const SrpCredentials>(config.srp_salt, config.srp_verifier);
}

std::string host_display_name() {
  if (auto v = env_var("COMPUTERNAME")) return *v;
  if (auto v = env_var("HOSTNAME")) return *v;
  return "tarvo-host";
}

std::optional<fs::path> data_dir() {
  auto base = env_var("APPDATA");
  if (!base) base = env_var("USERPROFILE");
  if (!base) return std::nullopt;
  return fs::path(*base) / "Merovia" / "tarvo";
}

void write_data_file(std::string_view name, std::string_view bytes) {
  auto dir = data_dir();
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);  // a failure shows up in the write below
  // Whole or not at all: a consent record cut short by a crash must not stand.
  (void)write_file_atomically(*dir / fs::path(name), bytes);
}

void write_data_file(std::string_view name, std::span<const uint8_t> bytes) {
  write_data_file(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tarvo
