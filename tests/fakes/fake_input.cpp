/*
 * Records input calls as plain values, so tests can compare, print and replay decisions about
 * them. Each injector turns its method arguments into a call value and hands it to a log shared
 * with the test. The log decides whether the call fails, updates the keys and buttons held down,
 * and stores the call either way. It also numbers injectors as they are created, which lets a test
 * declare the existing ones lost while later ones stay usable.
 */
#include "tests/fakes/fake_input.h"

#include <fmt/format.h>

#include <ostream>

namespace tarvo {

InputCall InputCall::move(int32_t x, int32_t y) {
  InputCall c;
  c.op = Op::Move;
  c.x = x;
  c.y = y;
  return c;
}

InputCall InputCall::press(PointerButton b) {
  InputCall c;
  c.op = Op::Button;
  c.button = b;
  c.direction = KeyDirection::Press;
  return c;
}

InputCall InputCall::release(PointerButton b) {
  InputCall c = press(b);
  c.direction = KeyDirection::Release;
  return c;
}

InputCall InputCall::scroll(int32_t amount, ScrollAxis axis) {
  InputCall c;
  c.op = Op::Scroll;
  c.amount = amount;
  c.axis = axis;
  return c;
}

InputCall InputCall::press(Key k) {
  InputCall c;
  c.op = Op::Key;
  c.key = k;
  c.direction = KeyDirection::Press;
  return c;
}

InputCall InputCall::release(Key k) {
  InputCall c = press(k);
  c.direction = KeyDirection::Release;
  return c;
}

InputCall InputCall::type(std::string text) {
  InputCall c;
  c.op = Op::Text;
  c.text = std::move(text);
  return c;
}

// Vertical amounts change sign and horizontal ones keep it: 3 gives -360 vertically and 360
// horizontally. Widening to 64 bits first keeps the negation and the product from overflowing for
// any int32_t amount. Calls other than scrolls give 0.
int64_t InputCall::wheel_data() const {
  if (op != Op::Scroll) return 0;
  const int64_t a = amount;
  return axis == ScrollAxis::Vertical ? -a * 120 : a * 120;
}

std::string InputCall::describe() const {
  const char* dir = direction == KeyDirection::Press ? "press" : "release";
  switch (op) {
    case Op::Move: return fmt::format("move({}, {})", x, y);
    case Op::Button: return fmt::format("{}({})", dir, pointer_button_name(button));
    case Op::Scroll:
      return fmt::format("scroll({}, {})", amount, axis == ScrollAxis::Vertical ? "vertical" : "horizontal");
    case Op::Key: return fmt::format("{}({})", dir, key_name(key));
    case Op::Text: return fmt::format("type(\"{}\")", text);
  }
  return "?";
}

// GoogleTest finds this overload by its name and signature and uses it to print calls in failed
// assertions.
void PrintTo(const InputCall& call, std::ostream* os) { *os << call.describe(); }

std::vector<InputCall> FakeInputLog::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t FakeInputLog::call_count() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

size_t FakeInputLog::failure_count() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::set<Key> FakeInputLog::held_keys() const {
  std::lock_guard lock(mu_);
  return held_keys_;
}

std::set<PointerButton> FakeInputLog::held_buttons() const {
  std::lock_guard lock(mu_);
  return held_buttons_;
}

size_t FakeInputLog::created() const {
  std::lock_guard lock(mu_);
  return created_;
}

size_t FakeInputLog::destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

size_t FakeInputLog::calls_at_destruction() const {
  std::lock_guard lock(mu_);
  return calls_at_destruction_;
}

void FakeInputLog::set_failure(FailurePolicy policy) {
  std::lock_guard lock(mu_);
  policy_ = std::move(policy);
}

// Replaces whatever policy was set before. It lasts until set_failure installs another one; an
// empty policy lets calls succeed again.
void FakeInputLog::fail_all(InputError error) {
  set_failure([error = std::move(error)](const InputCall&) -> InputStatus { return error; });
}

// An empty status means success. Failed calls are stored too, but don't touch the held sets, so a
// release that fails leaves its key held. The sets keep no press count: two presses of a key
// followed by one release leave it up.
InputStatus FakeInputLog::record(InputCall call) {
  std::lock_guard lock(mu_);
  InputStatus st;
  // Text with a NUL is refused before the policy is asked, so a policy never sees such a call.
  if (call.op == InputCall::Op::Text && call.text.find('\0') != std::string::npos) {
    st = InputError{InputError::Kind::InvalidInput, "el texto contiene un carácter NUL"};
  } else if (policy_) {
    // The policy runs with mu_ held, so it should not call the log's locking methods.
    st = policy_(call);
  }
  if (st) {
    ++failures_;
  } else if (call.op == InputCall::Op::Key) {
    if (call.direction == KeyDirection::Press) {
      held_keys_.insert(call.key);
    } else {
      held_keys_.erase(call.key);
    }
  } else if (call.op == InputCall::Op::Button) {
    if (call.direction == KeyDirection::Press) {
      held_buttons_.insert(call.button);
    } else {
      held_buttons_.erase(call.button);
    }
  }
  // The move comes last because the branches above still read the call.
  calls_.push_back(std::move(call));
  return st;
}

size_t FakeInputLog::note_created() {
  std::lock_guard lock(mu_);
  ++created_;
  return ++made_;
}

// Marks every injector numbered so far. With made_ at 3, injectors 1 to 3 become lost and the next
// one, number 4, does not. record doesn't consult this mark.
void FakeInputLog::lose_injectors() { lost_up_to_.store(made_.load()); }

bool FakeInputLog::is_lost(size_t injector) const { return injector <= lost_up_to_.load(); }

void FakeInputLog::note_destroyed() {
  std::lock_guard lock(mu_);
  ++destroyed_;
  // Overwritten at each destruction, so it holds the call count when the latest injector died: 5
  // calls, a destruction and 2 more calls leave it at 5.
  calls_at_destruction_ = calls_.size();
}

FakeInputInjector::FakeInputInjector(std::shared_ptr<FakeInputLog> log) : log_(std::move(log)) {
  number_ = log_->note_created();
}

bool FakeInputInjector::lost() const { return log_->is_lost(number_); }

FakeInputInjector::~FakeInputInjector() { log_->note_destroyed(); }

InputStatus FakeInputInjector::move_mouse(int32_t x, int32_t y) { return log_->record(InputCall::move(x, y)); }

InputStatus FakeInputInjector::button(PointerButton button, KeyDirection direction) {
  return log_->record(direction == KeyDirection::Press ? InputCall::press(button) : InputCall::release(button));
}

InputStatus FakeInputInjector::scroll(int32_t amount, ScrollAxis axis) {
  return log_->record(InputCall::scroll(amount, axis));
}

InputStatus FakeInputInjector::key(Key key, KeyDirection direction) {
  return log_->record(direction == KeyDirection::Press ? InputCall::press(key) : InputCall::release(key));
}

InputStatus FakeInputInjector::text(std::string_view text) { return log_->record(InputCall::type(std::string(text))); }

// Each run of the factory makes a new injector with its own number on the same log, so calls from
// successive injectors form one sequence. It never returns the InputError alternative.
InputInjectorFactory fake_input_injector_factory(std::shared_ptr<FakeInputLog> log) {
  return [log]() -> std::variant<std::unique_ptr<InputInjector>, InputError> {
    return std::unique_ptr<InputInjector>(std::make_unique<FakeInputInjector>(log));
  };
}

}  // namespace tarvo
