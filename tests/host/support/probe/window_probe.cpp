// The support window as the window tests drive it, in a process of its own
// so that "Finalizar soporte" can end it: one painter chosen by name, the
// code ABCDEFGH and the ID 123 456 789 so that pictures of separate runs can
// be compared pixel for pixel, no agent, and a chat of a given number of
// lines from the technician.
//
//   window_probe <soft|gl|gpu> <consent|panel> [chat lines [later]]
//
// With "later" the chat lines arrive when the probe receives SIGUSR1, so a
// test can first move the window.
//
// Exit status 0 when the window was closed or "Finalizar soporte" pressed,
// 1 with the error on standard error when no window could be opened.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "host/session/session_state.h"
#include "host/session_base/chat_lists.h"
#include "host/support/support_window.h"

using namespace tarvo;

namespace {

void post_chat(int lines) {
  for (int i = 1; i <= lines; ++i) receive_chat_text("Mensaje " + std::to_string(i) + " del técnico");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: window_probe <soft|gl|gpu> <consent|panel> [líneas de chat]\n");
    return 2;
  }
  const std::string painter_name = argv[1];
  auto painter = painter_name == "gl" ? make_gl_painter() : painter_name == "gpu" ? make_vulkan_painter()
                                                                               : make_soft_painter();
  AppCaptures captured;
  captured.state = make_support_state("ABCDEFGH");
  captured.state->update([](SupportStateFields& f) { f.device_id = "123456789"; });
  captured.consent_accepted = std::string(argv[2]) == "panel";
  const int lines = argc > 3 ? std::stoi(argv[3]) : 0;
  if (argc > 4 && std::string(argv[4]) == "later") {
    // Blocked before any other thread exists, so only the waiter takes it.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    std::thread([usr1, lines] {
      int sig = 0;
      sigwait(&usr1, &sig);
      post_chat(lines);
    }).detach();
  } else {
    post_chat(lines);
  }

  WindowOptions options;
  options.icon = support_window_icon();
  auto st = run_support_window(*painter, options, captured);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().display().c_str());
    return 1;
  }
  return 0;
}
