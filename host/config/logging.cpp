/*
 * Builds the process logger from a filter and a line writer, and routes panics into it. The make
 * functions assemble a set-up, in which a descriptor of -1 selects standard output, and the init
 * functions install it. Support mode has a second way into its log: the panic hook reopens the
 * file by path for its own line, so that line depends on neither the installed logger nor its
 * filter.
 */
#include "host/config/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "base/env.h"
#include "base/unique_fd.h"
#include "platform/process.h"

namespace tarvo {
namespace {

constexpr const char* kLogFilterVar = "TARVO_LOG";

// Writes the whole buffer, repeating partial writes; the errno of the first
// failure, 0 on success.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal can interrupt the call before any byte is written; the same bytes are then tried
      // again.
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero return sets no errno and leaves `data` unchanged, so without this the loop could spin
    // forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Goes straight to the descriptor and drops the result: reporting through the logger would call
// the writer that has just failed.
void report_on_stderr(const Error& e) {
  std::string text = e.display();
  text += '\n';
  write_all(STDERR_FILENO, text);
}

// Hands a valid `fd` over to the writer. With a negative one `file` stays empty, which marks the
// standard output case.
LogSetup setup_for(int fd, const std::filesystem::path& path, std::string_view fallback_filter) {
  LogSetup s;
  s.filter = log_filter_from_env(fallback_filter);
  if (fd >= 0) {
    s.writer = log_file_writer(fd);
    s.file = path;
  } else {
    s.writer = stdout_log_writer();
  }
  return s;
}

void install_setup(LogSetup setup) {
  // Only the first set-up of a process takes effect; a second one is ignored.
  (void)log::install(std::move(setup.filter), std::move(setup.writer));
}

}  // namespace

std::string default_host_log_filter() { return "tarvo_host=info"; }

std::string default_support_log_filter() {
  return "tarvo_host=info,tarvo_core=info,webrtc::p2p=info,webrtc=warn";
}

log::Filter log_filter_from_env(std::string_view fallback) {
  if (auto v = env_var(kLogFilterVar)) {
    // An invalid value falls through to the fallback as if the variable were unset.
    if (auto f = log::Filter::parse(*v)) return *f;
  }
  auto f = log::Filter::parse(fallback);
  return f ? *f : log::Filter();
}

std::filesystem::path temp_dir() {
  if (auto v = env_var("TEMP")) return *v;
  if (auto v = env_var("TMPDIR")) return *v;
  return "/tmp";
}

log::Writer log_file_writer(int fd) {
  // Every copy of the returned writer shares this descriptor, which closes when the last copy is
  // destroyed.
  auto file = std::make_shared<UniqueFd>(fd);
  return [file](std::string_view line) {
    // A duplicate per event, as every event is one write of its own; the
    // descriptor is open for appending, so each write lands whole at the end.
    UniqueFd dup(::fcntl(file->get(), F_DUPFD_CLOEXEC, 0));
    if (!dup.valid()) {
      report_on_stderr(errno_error("clonar log", errno));
      return;
    }
    int err = write_all(dup.get(), line);
    dup.reset();
    if (err != 0) report_on_stderr(errno_error("no se pudo escribir el log: write", err));
  };
}

log::Writer stdout_log_writer() {
  return [](std::string_view line) { (void)write_all(STDOUT_FILENO, line); };
}

LogSetup make_host_logging(std::string_view log_name) {
  const std::filesystem::path folder = host_data_folder();
  const std::filesystem::path path = folder / (std::string(log_name) + ".log");
  // Must precede the open: O_NOFOLLOW covers only the last path component, so a link in place of
  // the folder itself has to be caught here.
  Status trusted = create_host_folder(folder);
  // Never a log through a link planted under the name.
  int fd = trusted ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  LogSetup s = setup_for(fd, path, default_host_log_filter());
  // Set for a refused folder only; when just the open fails, the lines move to standard output
  // without this reason.
  if (!trusted) s.folder_refused = trusted.error();
  return s;
}

LogSetup make_support_logging(TempOpen mode) {
  const std::filesystem::path path = support_log_path();
  auto fd = open_shared_temp_file(path, mode);
  return setup_for(fd ? *fd : -1, path, default_support_log_filter());
}

void init_host_logging(std::string_view log_name) {
  LogSetup s = make_host_logging(log_name);
  // Copied before the set-up is moved away; the warning waits until after the install so that it
  // reaches the new logger.
  std::optional<Error> refused = s.folder_refused;
  install_setup(std::move(s));
  if (refused) log::warn("tarvo_host", "carpeta de datos rechazada; el log va a la salida estándar",
                         {{"error", refused->display()}});
}

void init_support_logging(TempOpen mode) { install_setup(make_support_logging(mode)); }

Result<int> open_shared_temp_file(const std::filesystem::path& path, TempOpen mode) {
  // No O_TRUNC yet: nothing is emptied before it is known to be our own file.
  // O_NONBLOCK keeps a planted FIFO from blocking the open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return fail(errno_error("open", errno));
  // Closes the descriptor on each error return below.
  UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error("fstat", errno));
  // Checked on the open descriptor rather than the path, so the file examined is the one written
  // to. A link count other than 1 means the file also has another name, or none.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return fail("no es un archivo propio: " + path.string());
  }
  // F_SETFL replaces the status flags, so this clears O_NONBLOCK, needed only for the open, and
  // keeps O_APPEND.
  if (::fcntl(fd, F_SETFL, O_APPEND) != 0) return fail(errno_error("fcntl", errno));
  if (mode == TempOpen::Truncate && ::ftruncate(fd, 0) != 0) return fail(errno_error("ftruncate", errno));
  // From here the caller owns the descriptor and must close it.
  return guard.release();
}

// Worked out again on each call, so the panic line finds the open log only while TEMP and TMPDIR
// stay unchanged.
std::filesystem::path support_log_path() { return temp_dir() / "tarvo-soporte.log"; }

void append_support_log(std::string_view text) {
  auto fd = open_shared_temp_file(support_log_path(), TempOpen::Append);
  if (!fd) return;
  // The line break joins the text in one buffer, so both normally go out in a single write.
  std::string line(text);
  line += '\n';
  const UniqueFd file(*fd);
  (void)write_all(file.get(), line);
}

std::string panic_fallback_text() { return kPanicFallbackText; }

void support_panic_hook(const PanicInfo& info) {
  const std::string description = info.description();
  // Comes before the logger call, so the bare line is already in the file whatever the logger then
  // does.
  append_support_log("PANIC: " + description);
  log::error("tarvo_host::soporte", "pánico", {{"hilo", info.thread}, {"detalle", description}});
}

void install_support_panic_hook() {
  set_panic_hook(support_panic_hook);
  install_terminate_handler();
}

void install_host_panic_hook() {
  set_panic_hook([](const PanicInfo& info) {
    default_panic_report(info);
    log::error("tarvo_host", "pánico", {{"hilo", info.thread}, {"detalle", info.description()}});
  });
  install_terminate_handler();
}

}  // namespace tarvo
