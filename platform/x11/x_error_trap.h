#pragma once
// Protocol errors of X requests, caught where the code that made the request
// can look at them. Xlib's default reaction to an error ends the process;
// the one handler of the process (installed by route_x_errors_to_traps, which
// x11_init_threads runs) hands each error to the innermost trap on the
// calling thread for that error's connection, and drops any error that no
// trap is waiting for.
//
//   XErrorTrap trap(d);
//   XShmAttach(d, &segment);
//   if (trap.first_error_and_disable()) ...  // the server refused
//
// An error reaches the thread that reads it from the connection, the one
// that made the requests on it; traps on one thread never see another
// thread's errors. Traps nest: an inner one takes the errors on its
// connection while it lives, and the outer one goes on catching the rest.
//
// Declared, not included: Xlib.h defines macros such as Status and Bool.
struct _XDisplay;
typedef struct _XDisplay Display;

namespace tarvo {

// The first error a trap caught: the X error code (0, Success, when every
// request succeeded) and the request that failed.
struct XRequestError {
  int error_code = 0;
  int request_code = 0;
  int minor_code = 0;
  explicit operator bool() const { return error_code != 0; }
};

class XErrorTrap {
 public:
  // Catches errors on `display`, a connection from open_x_display.
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the server's answer to every request made so far, stops
  // catching (later errors go to an outer trap, or nowhere) and returns the
  // first error caught.
  XRequestError first_error_and_disable();

 private:
  friend struct XErrorTrapRouter;
  Display* display_;
  bool enabled_ = true;
  XRequestError first_;
  XErrorTrap* outer_;  // the next trap out on this thread
};

// Makes the process's X error handler the one that hands errors to traps.
// Idempotent; x11_init_threads runs it before any connection is opened.
void route_x_errors_to_traps();

}  // namespace tarvo
