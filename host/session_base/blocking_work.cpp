#include "host/session_base/blocking_work.h"

#include <system_error>

#include "base/log.h"
#include "base/thread.h"
#include "host/session_base/session_context.h"
#include "platform/allocator.h"

namespace tarvo {

bool run_detached(std::string name, std::function<void()> work) {
  try {
    spawn_thread(std::move(name), [work = std::move(work)] {
      work();
      // A session thread ends with the session: what it held (frame
      // buffers above all) goes back to the system rather than staying in
      // the allocator until the next session.
      platform::release_free_memory();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    log::warn(kSessionHostTarget, "no se pudo crear un hilo",
              {{"error", std::string("failed to spawn thread: ") + e.what()}});
    return false;
  }
}

}  // namespace tarvo
