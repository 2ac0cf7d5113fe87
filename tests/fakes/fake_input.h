#pragma once
// A recording input facility for tests: every call is written to a shared
// log (which outlives the injector, so a test can read it after the thread
// that owned the injector has ended), failures can be injected per call, and
// the log keeps what is held down.
//
// Unlike a real facility the fake releases nothing by itself when it is
// destroyed: it only notes its destruction, so a test sees exactly what the
// caller released before letting it go.
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/input.h"

namespace tarvo {

struct InputCall {
  enum class Op : uint8_t { Move, Button, Scroll, Key, Text };
  Op op = Op::Move;
  int32_t x = 0;
  int32_t y = 0;
  PointerButton button = PointerButton::Left;
  KeyDirection direction = KeyDirection::Press;
  int32_t amount = 0;
  ScrollAxis axis = ScrollAxis::Vertical;
  Key key = Key::Backspace;
  std::string text;

  static InputCall move(int32_t x, int32_t y);
  static InputCall press(PointerButton b);
  static InputCall release(PointerButton b);
  static InputCall scroll(int32_t amount, ScrollAxis axis);
  static InputCall press(Key k);
  static InputCall release(Key k);
  static InputCall type(std::string text);

  // The wheel data SendInput would carry for a scroll: -amount x 120 on the
  // vertical axis, amount x 120 on the horizontal one (64-bit, so the record
  // itself never overflows).
  int64_t wheel_data() const;
  // "move(10, 20)", "press(Left)", "scroll(-2, vertical)", "type(\"ab\")".
  std::string describe() const;
  bool operator==(const InputCall&) const = default;
};

void PrintTo(const InputCall& call, std::ostream* os);

class FakeInputLog {
 public:
  // Decides the outcome of each call before it is recorded (none: success).
  using FailurePolicy = std::function<InputStatus(const InputCall&)>;

  std::vector<InputCall> calls() const;
  // Calls made (and failed) so far.
  size_t call_count() const;
  size_t failure_count() const;
  // Pressed by a successful call and not released by one since.
  std::set<Key> held_keys() const;
  std::set<PointerButton> held_buttons() const;
  // How many injectors writing to this log were created and destroyed.
  size_t created() const;
  size_t destroyed() const;
  // The number of calls recorded when the last injector was destroyed.
  size_t calls_at_destruction() const;

  void set_failure(FailurePolicy policy);
  // Every call fails with `error` from now on.
  void fail_all(InputError error);
  // The injectors made so far report themselves lost from now on (as after
  // their X server went away); later ones do not. May be called from the
  // failure policy.
  void lose_injectors();

  // Used by FakeInputInjector.
  InputStatus record(InputCall call);
  // Returns the injector's number, from 1.
  size_t note_created();
  void note_destroyed();
  bool is_lost(size_t injector) const;

 private:
  mutable std::mutex mu_;
  std::vector<InputCall> calls_;
  size_t failures_ = 0;
  std::set<Key> held_keys_;
  std::set<PointerButton> held_buttons_;
  FailurePolicy policy_;
  size_t created_ = 0;
  // Outside mu_, for the failure policy: injectors made, and those numbered
  // up to lost_up_to_ are lost.
  std::atomic<size_t> made_{0};
  std::atomic<size_t> lost_up_to_{0};
  size_t destroyed_ = 0;
  size_t calls_at_destruction_ = 0;
};

class FakeInputInjector final : public InputInjector {
 public:
  explicit FakeInputInjector(std::shared_ptr<FakeInputLog> log);
  ~FakeInputInjector() override;

  InputStatus move_mouse(int32_t x, int32_t y) override;
  InputStatus button(PointerButton button, KeyDirection direction) override;
  InputStatus scroll(int32_t amount, ScrollAxis axis) override;
  InputStatus key(Key key, KeyDirection direction) override;
  // Refuses a text holding a NUL character, as the real facilities do.
  InputStatus text(std::string_view text) override;
  bool lost() const override;

 private:
  std::shared_ptr<FakeInputLog> log_;
  size_t number_ = 0;
};

// A factory making FakeInputInjectors on `log`.
InputInjectorFactory fake_input_injector_factory(std::shared_ptr<FakeInputLog> log);

}  // namespace tarvo
