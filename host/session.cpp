#include "host/session.h"

#include "host/session_state.h"

namespace tarvo {

// The WebRTC session is not part of this build yet: the request is refused
// with an error and the session's registry entry goes away as at any end.
asio::awaitable<Status> run_session(SessionParams params) {
  SessionRegistry::instance().remove_own(params.session_id, params.inbox);
  co_return fail("sesión WebRTC todavía no disponible en esta compilación");
}

}  // namespace tarvo
