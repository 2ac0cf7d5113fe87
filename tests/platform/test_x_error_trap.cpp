// The X error trap against a private X server: requests on a window that
// does not exist fail with BadWindow.
#include <gtest/gtest.h>

#include <thread>

#include "platform/x11/display_connection.h"
#include "platform/x11/x_error_trap.h"
#include "tests/support/xvfb.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#undef Status

namespace tarvo {
namespace {

// Window 0 is never a window: each of these fails, with its own request code.
void map_no_window(Display* d) { XMapWindow(d, 0); }
void unmap_no_window(Display* d) { XUnmapWindow(d, 0); }

// A request that succeeds, and waits for the server like one that fails.
void ask_root_geometry(Display* d) {
  Window root = 0;
  int x = 0;
  int y = 0;
  unsigned w = 0;
  unsigned h = 0;
  unsigned border = 0;
  unsigned depth = 0;
  XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &w, &h, &border, &depth);
}

class XErrorTrapTest : public test::XvfbTest {
 protected:
  void SetUp() override {
    test::XvfbTest::SetUp();
    d_ = open_x_display(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    close_x_display(d_);
    test::XvfbTest::TearDown();
  }
  Display* d_ = nullptr;
};

TEST_F(XErrorTrapTest, AFailedRequestInsideTheTrapIsReported) {
  XErrorTrap trap(d_);
  map_no_window(d_);  // sent, not answered yet: the trap waits for the server
  const XRequestError e = trap.first_error_and_disable();
  EXPECT_TRUE(e);
  EXPECT_EQ(e.error_code, BadWindow);
  EXPECT_EQ(e.request_code, X_MapWindow);
}

TEST_F(XErrorTrapTest, RequestsThatSucceedReportNoError) {
  XErrorTrap trap(d_);
  ask_root_geometry(d_);
  XFlush(d_);
  const XRequestError e = trap.first_error_and_disable();
  EXPECT_FALSE(e);
  EXPECT_EQ(e.error_code, 0);
}

TEST_F(XErrorTrapTest, TheFirstOfSeveralErrorsIsTheOneReported) {
  XErrorTrap trap(d_);
  map_no_window(d_);
  unmap_no_window(d_);
  EXPECT_EQ(trap.first_error_and_disable().request_code, X_MapWindow);
}

TEST_F(XErrorTrapTest, AnErrorOutsideEveryTrapIsDroppedAndReachesNoLaterTrap) {
  map_no_window(d_);
  XSync(d_, False);  // the error has arrived: the process goes on
  XErrorTrap trap(d_);
  ask_root_geometry(d_);
  EXPECT_FALSE(trap.first_error_and_disable());
}

TEST_F(XErrorTrapTest, ConsecutiveTrapsEachSeeOnlyTheirOwnErrors) {
  {
    XErrorTrap first(d_);
    map_no_window(d_);
    EXPECT_TRUE(first.first_error_and_disable());
  }
  {
    XErrorTrap second(d_);
    ask_root_geometry(d_);
    EXPECT_FALSE(second.first_error_and_disable());
  }
  {
    XErrorTrap third(d_);
    unmap_no_window(d_);
    EXPECT_EQ(third.first_error_and_disable().request_code, X_UnmapWindow);
  }
}

TEST_F(XErrorTrapTest, AnInnerTrapTakesItsErrorsAndTheOuterOneCatchesTheRest) {
  XErrorTrap outer(d_);
  {
    XErrorTrap inner(d_);
    map_no_window(d_);
    EXPECT_EQ(inner.first_error_and_disable().request_code, X_MapWindow);
  }
  {
    XErrorTrap quiet(d_);
    ask_root_geometry(d_);
    EXPECT_FALSE(quiet.first_error_and_disable());
  }
  unmap_no_window(d_);
  EXPECT_EQ(outer.first_error_and_disable().request_code, X_UnmapWindow) << "the outer trap missed its error";
}

TEST_F(XErrorTrapTest, AnOuterTrapGetsNoErrorOfAnInnerOne) {
  XErrorTrap outer(d_);
  {
    XErrorTrap inner(d_);
    map_no_window(d_);
    EXPECT_TRUE(inner.first_error_and_disable());
  }
  ask_root_geometry(d_);
  EXPECT_FALSE(outer.first_error_and_disable());
}

TEST_F(XErrorTrapTest, ADisabledInnerTrapPassesLaterErrorsOut) {
  XErrorTrap outer(d_);
  XErrorTrap inner(d_);
  EXPECT_FALSE(inner.first_error_and_disable());
  map_no_window(d_);
  EXPECT_EQ(outer.first_error_and_disable().request_code, X_MapWindow);
  EXPECT_FALSE(inner.first_error_and_disable());
}

// A trap on one connection leaves the errors of another to the trap waiting
// for them, whichever is inner.
TEST_F(XErrorTrapTest, TrapsOnTwoConnectionsDoNotHideEachOthersErrors) {
  Display* other = open_x_display(nullptr);
  ASSERT_NE(other, nullptr);
  {
    XErrorTrap outer(d_);
    XErrorTrap inner(other);
    map_no_window(d_);
    unmap_no_window(other);
    EXPECT_EQ(inner.first_error_and_disable().request_code, X_UnmapWindow);
    EXPECT_EQ(outer.first_error_and_disable().request_code, X_MapWindow);
  }
  {
    XErrorTrap outer(d_);
    XErrorTrap inner(other);
    map_no_window(d_);
    ask_root_geometry(other);
    EXPECT_FALSE(inner.first_error_and_disable());
    EXPECT_TRUE(outer.first_error_and_disable());
  }
  close_x_display(other);
}

// Traps belong to the thread that set them: an error that another thread
// reads, even on the same connection, is not theirs.
TEST_F(XErrorTrapTest, AnErrorReadOnAnotherThreadReachesNoTrapOfThisOne) {
  XErrorTrap mine(d_);
  XRequestError theirs;
  std::thread t([&] {
    map_no_window(d_);
    XSync(d_, False);  // read there, with no trap of that thread's
    XErrorTrap trap(d_);
    unmap_no_window(d_);
    theirs = trap.first_error_and_disable();
  });
  t.join();
  EXPECT_EQ(theirs.request_code, X_UnmapWindow);
  EXPECT_FALSE(mine.first_error_and_disable());
}

}  // namespace
}  // namespace tarvo
