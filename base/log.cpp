/*
 * Filters, formats and writes log events through one process-wide logger. event() takes a shared
 * copy of the logger from current(), asks its filter, builds the line with format_impl and passes
 * it to the writer. Both format_line overloads use the same formatting with a time the caller
 * supplies. A logger is replaced whole under g_mu and never edited, so a running event keeps the
 * one it started with. While none is installed, events are dropped.
 */
#include "base/log.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <shared_mutex>

namespace tarvo::log {
namespace {

struct Logger {
  Filter filter;
  Writer writer;
};

std::shared_mutex g_mu;
std::shared_ptr<const Logger> g_logger;  // guarded by g_mu
std::atomic<bool> g_installed{false};

// The returned copy keeps the filter and writer alive after the lock is released, even when
// another thread replaces the logger meanwhile.
std::shared_ptr<const Logger> current() {
  std::shared_lock lock(g_mu);
  return g_logger;
}

// Only s is folded, so the words compared with it must be written in lower case. The whole text
// must match: "WARN" is a level, "warning" is not.
std::optional<Level> parse_level(std::string_view s) {
  auto eq = [&](std::string_view w) {
    if (s.size() != w.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != w[i]) return false;
    }
    return true;
  };
  if (eq("off")) return Level::Off;
  if (eq("error")) return Level::Error;
  if (eq("warn")) return Level::Warn;
  if (eq("info")) return Level::Info;
  if (eq("debug")) return Level::Debug;
  if (eq("trace")) return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "tarvo_host" covers "tarvo_host" and "tarvo_host::x", not "tarvo_hostile".
bool covers(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  if (target.size() == prefix.size()) return true;
  // A prefix ending in "::" already holds the separator, so "tarvo_host::" covers "tarvo_host::x"
  // but not plain "tarvo_host".
  return prefix.ends_with("::") || target.substr(prefix.size()).starts_with("::");
}

void append_rfc3339(std::string& out, int64_t unix_micros) {
  int64_t secs = unix_micros / 1000000;
  int64_t micros = unix_micros % 1000000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1
  // becomes second -1 plus 999999 microseconds, printed as 23:59:59.999999 of the day before the
  // epoch.
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// A template so that the initializer_list and vector overloads share one layout. Target, message,
// field names and values are all escaped, which leaves the final line break as the only one in the
// line.
template <class Fields>
std::string format_impl(int64_t unix_micros, Level level, std::string_view target, std::string_view message,
                        const Fields& fields) {
  std::string line;
  line.reserve(64 + message.size());
  append_rfc3339(line, unix_micros);
  line += ' ';
  line += level_label(level);
  line += ' ';
  line += escape_control(target);
  line += ": ";
  line += escape_control(message);
  for (const Field& f : fields) {
    line += ' ';
    line += escape_control(f.name);
    line += '=';
    line += escape_control(f.value);
  }
  line += '\n';
  return line;
}

int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "  OFF";
}

// One bad part rejects the whole text. Empty parts are skipped, so "info,,tarvo_host=debug," gives
// two directives, while a text with nothing but commas and blanks gives nullopt.
std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried first, so a bare "info" is a global level and can never name a target.
      if (auto lvl = parse_level(part)) {
        out.push_back({"", *lvl});
      } else if (valid_target(part)) {
        out.push_back({std::string(part), Level::Trace});  // a bare target enables all of it
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = trim(part.substr(0, eq));
      auto lvl = parse_level(trim(part.substr(eq + 1)));
      if (!lvl || !valid_target(target)) return std::nullopt;
      out.push_back({std::string(target), *lvl});
    }
  }
  if (out.empty()) return std::nullopt;
  return Filter(std::move(out));
}

// With "warn,tarvo_host=debug", target "tarvo_host::x" picks the second directive, so Debug passes
// (4 <= 4); target "other" falls back to warn, so Info is refused (3 <= 2 fails). Of repeated
// global levels the last one wins, of repeated targets the first. Without a match nothing is
// logged.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  const Directive* global = nullptr;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      global = &d;
    } else if (covers(d.target, target) && (best == nullptr || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  const Directive* pick = best ? best : global;
  if (pick == nullptr) return false;
  return level != Level::Off && static_cast<uint8_t>(level) <= static_cast<uint8_t>(pick->level);
}

bool install(Filter filter, Writer writer) {
  std::unique_lock lock(g_mu);
  if (g_installed.load()) return false;
  g_logger = std::make_shared<const Logger>(Logger{std::move(filter), std::move(writer)});
  g_installed = true;
  return true;
}

void replace_for_test(Filter filter, Writer writer) {
  std::unique_lock lock(g_mu);
  if (writer) {
    g_logger = std::make_shared<const Logger>(Logger{std::move(filter), std::move(writer)});
    g_installed = true;
  } else {
    g_logger.reset();
    g_installed = false;
  }
}

// Field values are turned into text by the Field constructors, before event() can consult the
// filter; asking here first spares that work for a level that is off.
bool enabled(Level level, std::string_view target) {
  auto l = current();
  return l && l->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto l = current();
  if (!l || !l->filter.enabled(level, target)) return;
  // Logging must never take the process down: a failing writer loses the event.
  try {
    std::string line = format_impl(now_micros(), level, target, message, fields);
    // g_mu is not held here, so several threads can be inside the writer at once; it has to guard
    // its own state, as Capture's does.
    l->writer(line);
  } catch (...) {
  }
}

std::string format_line(int64_t unix_micros, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  return format_impl(unix_micros, level, target, message, fields);
}

std::string format_line(int64_t unix_micros, Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields) {
  return format_impl(unix_micros, level, target, message, fields);
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c); break;
    }
  }
  return out;
}

// The writer holds its own reference to the shared lines, so an event still running on another
// thread when the Capture is destroyed writes to live memory.
Capture::Capture(std::optional<Filter> filter) : shared_(std::make_shared<Shared>()) {
  auto shared = shared_;
  replace_for_test(filter ? *filter : Filter({{"", Level::Trace}}), [shared](std::string_view line) {
    std::lock_guard lock(shared->mu);
    shared->lines.emplace_back(line);
  });
}

// Leaves no logger installed; one that was there before the Capture is not restored.
Capture::~Capture() { replace_for_test(Filter(), nullptr); }

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(shared_->mu);
  return shared_->lines;
}

bool Capture::contains(std::initializer_list<std::string_view> pieces) const {
  std::lock_guard lock(shared_->mu);
  for (const auto& line : shared_->lines) {
    bool all = true;
    for (auto p : pieces) {
      if (line.find(p) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

size_t Capture::count(std::string_view piece) const {
  std::lock_guard lock(shared_->mu);
  size_t n = 0;
  for (const auto& line : shared_->lines) {
    if (line.find(piece) != std::string::npos) ++n;
  }
  return n;
}

void Capture::clear() {
  std::lock_guard lock(shared_->mu);
  shared_->lines.clear();
}

}  // namespace tarvo::log
