#pragma once
// Operating-system threads and what happens when one of them fails.
//
// Every thread of the program is started with spawn_thread (or
// spawn_jthread): the helper names the thread and catches whatever escapes
// its body, so a failing thread ends alone instead of taking the process with
// it (an exception that leaves a std::thread body calls std::terminate). What
// was caught is handed to the process-wide panic hook, which by default
// writes "thread '<name>' panicked at <where>:\n<message>" on standard error;
// the modes install their own (the support mode writes a "PANIC: " line to
// its support log, see host/config/logging.h).
//
// "Where" is the source location given to tarvo::panic(), or, for any other
// exception, the place that caught it (the spawn site of the thread).
#include <cxxabi.h>

#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace tarvo {

// The message of a failure that carries no text.
inline constexpr const char* kPanicFallbackText = "pánico sin mensaje";

// An unrecoverable programming error raised with tarvo::panic(): it carries
// the place where it was raised.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

// "file:line:column".
std::string panic_location(const std::source_location& where);

struct PanicInfo {
  std::string thread;                  // the thread's name
  std::string location;                // "file:line:column", or "<desconocido>"
  std::optional<std::string> message;  // none when the failure carried no text
  // "panicked at <location>:\n<message>", kPanicFallbackText standing in for
  // a missing message.
  std::string description() const;
};

// Must be called inside a catch block (or a terminate handler): describes the
// exception being handled. `fallback_location` is used unless it is a Panic.
PanicInfo panic_info_for_current_exception(std::string fallback_location);

using PanicHook = std::function<void(const PanicInfo&)>;
// Replaces the process-wide panic hook; an empty hook restores the default
// (standard error). A hook must not throw; whatever it throws is swallowed.
void set_panic_hook(PanicHook hook);
void report_panic(const PanicInfo& info);
// The default report: "thread '<name>' <description>" on standard error.
void default_panic_report(const PanicInfo& info);

// Makes std::terminate report through the panic hook before aborting the
// process (the last resort for an exception that escaped everything else).
void install_terminate_handler();

// The name given to the calling thread by spawn_thread; "main" on the main
// thread, "<sin nombre>" on a thread started some other way.
std::string current_thread_name();
void set_current_thread_name(const std::string& name);

namespace thread_detail {
// Names the thread, runs `body`, and hands whatever escapes it to the hook.
template <class Body, class... Args>
void run_guarded(const std::string& name, const std::string& location, Body& body, Args&&... args) {
  set_current_thread_name(name);
  try {
    body(std::forward<Args>(args)...);
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    report_panic(panic_info_for_current_exception(location));
  }
}
}  // namespace thread_detail

// Starts a named thread running `body` (any callable, move-only ones
// included); whatever escapes `body` is reported through the panic hook and
// ends only this thread.
template <class F>
std::thread spawn_thread(std::string name, F&& body,
                         std::source_location where = std::source_location::current()) {
  return std::thread([name = std::move(name), location = panic_location(where),
                      body = std::forward<F>(body)]() mutable {
    thread_detail::run_guarded(name, location, body);
  });
}

// The same as a std::jthread; `body` may take the thread's std::stop_token.
template <class F>
std::jthread spawn_jthread(std::string name, F&& body,
                           std::source_location where = std::source_location::current()) {
  return std::jthread([name = std::move(name), location = panic_location(where),
                       body = std::forward<F>(body)](std::stop_token token) mutable {
    if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
      thread_detail::run_guarded(name, location, body, std::move(token));
    } else {
      thread_detail::run_guarded(name, location, body);
    }
  });
}

}  // namespace tarvo
