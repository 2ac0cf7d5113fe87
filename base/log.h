#pragma once
// The process-wide structured logger: level, target (module path such as
// "tarvo_host::session_host"), a fixed message and named fields, one line per
// event. The set-up per mode (files, filters) lives in host/config/logging.h.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Five characters, right-aligned: "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_label(Level level);

struct Field {
  std::string_view name;
  std::string value;
  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(v ? v : "") {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
};

// A set of directives "target=level" or "level"; the longest target that is a
// module-path prefix of the event's target decides, a bare level applies to
// every target without a matching directive.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
  };
  Filter() = default;
  explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  // nullopt when the text is not a valid filter.
  static std::optional<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Receives each whole formatted line, line break included.
using Writer = std::function<void(std::string_view line)>;

// Installs the process-wide logger. Only the first call takes effect; it
// returns false when a logger is already installed.
bool install(Filter filter, Writer writer);

// Replaces the installed logger whatever is there (tests); an empty writer
// uninstalls it.
void replace_for_test(Filter filter, Writer writer);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// The whole line of an event at the given time (microseconds since the Unix
// epoch, UTC), control characters of message and values escaped.
std::string format_line(int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields);
std::string format_line(int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields);

// Escapes control characters (and DEL) so a value can never break or forge a line.
std::string escape_control(std::string_view text);

inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  event(Level::Error, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  event(Level::Warn, target, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  event(Level::Info, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  event(Level::Debug, target, msg, f);
}

// Collects the lines logged while it lives (tests). Installs a filter that
// lets everything through unless one is given.
class Capture {
 public:
  explicit Capture(std::optional<Filter> filter = std::nullopt);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  // True when some line contains every one of the given pieces.
  bool contains(std::initializer_list<std::string_view> pieces) const;
  size_t count(std::string_view piece) const;
  void clear();

 private:
  struct Shared {
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvo::log
