#include <cstdio>
#include <cstdlib>

#include "host/app/modes.h"
#include "platform/allocator.h"

int main(int argc, char** argv) {
  tarvo::platform::configure_allocator();
  const int code = tarvo::host_main(argc, argv);
  // Threads a session started (video, clipboard, their X connections) can
  // still be winding down when the mode returns; running the static
  // destructors under them (the session registry, the logger) would turn a
  // clean end into a crash. Every log line is already written, so the process
  // ends here without them.
  std::fflush(nullptr);
  std::_Exit(code);
}
