/*
 * Runs the xclip program as the other side of a clipboard exchange: a read sends its output
 * through a shell redirect into a scratch file, and an owner object keeps a process serving data
 * from such a file.
 */
#include "tests/support/xclip.h"

namespace tarvo::test {
namespace {

// Inside single quotes the shell expands nothing, so only the quote itself needs care: a'b becomes
// 'a'\''b'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

Result<std::string> xclip_read(const std::string& target, std::chrono::milliseconds limit) {
  ScratchDir dir;
  const auto out = dir / "out";
  ChildProcess xclip;
  // With exec the shell turns into xclip, so the time limit and the exit code below are xclip's
  // own.
  const std::string command = "exec xclip -selection clipboard -o -t " + quoted(target) + " > " + quoted(out.string());
  if (!xclip.start("/bin/sh", {"-c", command}, (dir / "err").string())) return Error("xclip no arrancó");
  const auto code = xclip.wait(limit);
  if (!code) return Error("xclip no terminó a tiempo");
  if (*code != 0) return Error("xclip falló").caused_by(read_file(dir / "err"));
  return read_file(out);
}

Result<std::unique_ptr<XclipOwner>> XclipOwner::start(const std::string& data, const std::string& target) {
  std::unique_ptr<XclipOwner> owner(new XclipOwner());
  const auto in = owner->dir_ / "in";
  write_file(in, data);
  // -quiet keeps it in the foreground, so the test owns the process.
  if (!owner->process_.start("/usr/bin/xclip", {"-selection", "clipboard", "-quiet", "-t", target, "-i", in.string()},
                             (owner->dir_ / "err").string())) {
    return Error("xclip no arrancó");
  }
  return owner;
}

bool XclipOwner::ended() {
  // The result is kept: once the process has been seen to end, it is not waited for again.
  if (!ended_) ended_ = process_.wait(0ms).has_value();
  return ended_;
}

}  // namespace tarvo::test
