#pragma once
// Errors are values: a Spanish message with an optional chain of causes.
// Each cause reads "call: what went wrong", innermost last.
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarvo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Adds a cause at the end of the chain (the deeper reason).
  Error&& caused_by(std::string cause) && {
    causes_.push_back(std::move(cause));
    return std::move(*this);
  }
  Error& caused_by(std::string cause) & {
    causes_.push_back(std::move(cause));
    return *this;
  }
  // A new error with `message` on top and this whole error as its causes.
  [[nodiscard]] Error context(std::string message) const {
    Error e(std::move(message));
    e.causes_.reserve(causes_.size() + 1);
    e.causes_.push_back(message_);
    e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
    return e;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // "message: cause: cause", the one-line form used in log fields.
  std::string display() const {
    std::string s = message_;
    for (const auto& c : causes_) {
      s += ": ";
      s += c;
    }
    return s;
  }

  // The form printed by main: the message, then "Caused by:" and one indented
  // cause per line when there are causes.
  std::string report() const {
    std::string s = message_;
    if (!causes_.empty()) {
      s += "\n\nCaused by:";
      for (const auto& c : causes_) {
        s += "\n    ";
        s += c;
      }
    }
    return s;
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// Builds the error of a failed system or library call: "name: cause".
inline Error call_error(std::string_view call, std::string_view cause) {
  std::string m(call);
  m += ": ";
  m += cause;
  return Error(std::move(m));
}

// The error of a failed POSIX call with errno `err`.
Error errno_error(std::string_view call, int err);

struct Unexpected {
  Error error;
};
inline Unexpected fail(Error e) { return Unexpected{std::move(e)}; }
inline Unexpected fail(std::string message) { return Unexpected{Error(std::move(message))}; }

// The accessors every result type shares: a value, or a failure of type E.
template <class T, class E>
class ValueOr {
 public:
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 protected:
  explicit ValueOr(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  struct FailureTag {};
  ValueOr(FailureTag, E failure) : v_(std::in_place_index<1>, std::move(failure)) {}
  const E& failure_value() const { return std::get<1>(v_); }
  E& failure_value() { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// A value or an error; shaped like std::expected so it can be replaced by it.
template <class T>
class [[nodiscard]] Result : public ValueOr<T, Error> {
  using Base = ValueOr<T, Error>;

 public:
  Result(T value) : Base(std::move(value)) {}
  Result(Unexpected u) : Base(typename Base::FailureTag{}, std::move(u.error)) {}
  Result(Error e) : Base(typename Base::FailureTag{}, std::move(e)) {}

  const Error& error() const { return this->failure_value(); }
  Error& error() { return this->failure_value(); }
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unexpected u) : err_(std::move(u.error)), failed_(true) {}
  Result(Error e) : err_(std::move(e)), failed_(true) {}
  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  void value() const {}
  const Error& error() const { return err_; }
  Error& error() { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;
inline Status ok() { return {}; }

}  // namespace tarvo
