#pragma once
// xclip as the other program on the clipboard of the test's X server
// (DISPLAY): reads what the host offers and offers what the test gives it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace tarvo::test {

using namespace std::chrono_literals;

// The CLIPBOARD content in `target` as xclip reads it (INCR included); an
// error when xclip fails or has not finished within `limit`.
Result<std::string> xclip_read(const std::string& target = "UTF8_STRING", std::chrono::milliseconds limit = 20s);

// xclip holding CLIPBOARD with `data` in `target`, in the foreground, until
// another program takes the selection or the object goes.
class XclipOwner {
 public:
  static Result<std::unique_ptr<XclipOwner>> start(const std::string& data, const std::string& target = "UTF8_STRING");
  // True once xclip has ended (it ends when it loses the selection).
  bool ended();

 private:
  XclipOwner() = default;
  ScratchDir dir_;
  ChildProcess process_;
  bool ended_ = false;
};

}  // namespace tarvo::test
