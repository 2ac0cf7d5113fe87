/*
 * Names threads and reports the failures that end them. A caught exception is turned into a
 * PanicInfo by panic_info_for_current_exception, and report_panic passes it to the installed hook
 * or to default_panic_report. on_terminate takes the same path for what no catch block handled,
 * then aborts. The hook is shared by the process under g_hook_mu, while each thread has its own
 * t_name.
 */
#include "base/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace tarvo {
namespace {

std::mutex g_hook_mu;
std::shared_ptr<const PanicHook> g_hook;  // guarded by g_hook_mu; null: default

thread_local std::optional<std::string> t_name;

// write() may accept only part of the text or be interrupted by a signal, so it loops until all is
// out; any other error drops the rest.
void write_all_stderr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The flag lets only the first entry report: if reporting itself ends in std::terminate, the
// second entry goes straight to abort. Without a current exception, as when a joinable std::thread
// is destroyed, a fixed message is used.
[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    PanicInfo info;
    if (std::current_exception()) {
      info = panic_info_for_current_exception("<desconocido>");
    } else {
      info.thread = current_thread_name();
      info.location = "<desconocido>";
      info.message = "std::terminate sin excepción";
    }
    report_panic(info);
  }
  std::abort();
}

}  // namespace

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

std::string panic_location(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

std::string PanicInfo::description() const {
  return "panicked at " + location + ":\n" + (message ? *message : std::string(kPanicFallbackText));
}

// The exception is rethrown to find its type. Panic must be caught before std::exception, its
// base, or its own location would be lost. Unknown types and a null text leave the message empty.
PanicInfo panic_info_for_current_exception(std::string fallback_location) {
  PanicInfo info;
  info.thread = current_thread_name();
  info.location = std::move(fallback_location);
  auto current = std::current_exception();
  if (!current) return info;
  try {
    std::rethrow_exception(current);
  } catch (const Panic& p) {
    info.location = panic_location(p.where());
    info.message = p.what();
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (const std::string& s) {
    info.message = s;
  } catch (const char* s) {
    if (s != nullptr) info.message = s;
  } catch (...) {
  }
  return info;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
}

void report_panic(const PanicInfo& info) {
  std::shared_ptr<const PanicHook> hook;
  {
    std::lock_guard lock(g_hook_mu);
    // Copied so that the hook runs without the lock: it may call set_panic_hook without deadlock,
    // and being replaced meanwhile does not destroy it.
    hook = g_hook;
  }
  try {
    if (hook) {
      (*hook)(info);
    } else {
      default_panic_report(info);
    }
  } catch (...) {
  }
}

void default_panic_report(const PanicInfo& info) {
  write_all_stderr("thread '" + info.thread + "' " + info.description() + "\n");
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

std::string current_thread_name() {
  if (t_name) return *t_name;
  // On Linux the main thread's id equals the process id.
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  return "<sin nombre>";
}

// Reports use the full name; only the kernel's copy is cut. With 14 ASCII bytes before a two-byte
// character, the cut moves from 15 back to 14.
void set_current_thread_name(const std::string& name) {
  t_name = name;
  // The kernel keeps at most 15 bytes; cut at a character boundary.
  size_t cut = std::min<size_t>(name.size(), 15);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  ::pthread_setname_np(::pthread_self(), name.substr(0, cut).c_str());
}

}  // namespace tarvo
