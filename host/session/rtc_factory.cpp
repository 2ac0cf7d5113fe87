#include "host/session/rtc_factory.h"

#include <mutex>

namespace tarvo {

Result<std::shared_ptr<rtc::Factory>> session_rtc_factory() {
  static std::mutex mu;
  // Never destroyed: the stack's threads must not be joined by a static
  // destructor while other statics (the logger the stack writes to) go away.
  static auto* factory = new std::shared_ptr<rtc::Factory>();
  std::lock_guard lock(mu);
  if (*factory) return *factory;
  auto created = rtc::Factory::create();
  if (!created) return created.error();
  *factory = *created;
  return *factory;
}

}  // namespace tarvo
