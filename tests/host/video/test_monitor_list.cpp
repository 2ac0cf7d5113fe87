// The monitor list: virtual layouts for what no real server shows, and the
// XRandR monitor source against a private Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/app/screen_setup.h"
#include "base/env.h"
#include "base/log.h"
#include "host/video/monitor_list.h"
#include "platform/monitors.h"
#include "platform/x11/randr_monitors.h"
#include "tests/fakes/virtual_monitor_source.h"
#include "tests/support/scratch.h"
#include "tests/support/xvfb.h"

namespace tarvo {
namespace {

// The position is left at the defaults of VirtualMonitor. Rows below that skip at() rely on that
// being the desktop origin: mon("B", 1024, 768) is expected to cover (0, 0). Passing std::nullopt
// as the name stands for a monitor whose name can't be read.
VirtualMonitor mon(std::optional<std::string> name, uint32_t w, uint32_t h, bool primary = false) {
  VirtualMonitor m;
  m.name = std::move(name);
  m.width = w;
  m.height = h;
  m.primary = primary;
  return m;
}

// Takes the monitor by value and hands it back, so it can wrap mon() inside a table row.
// Coordinates are signed because a monitor may lie left of or above the origin.
VirtualMonitor at(VirtualMonitor m, int32_t x, int32_t y) {
  m.x = x;
  m.y = y;
  return m;
}

// Sizes are 16 bits wide here but 32 bits in mon(), so an expected size can't exceed 65535 even
// when the virtual monitor is larger.
MonitorInfo info(uint32_t index, std::string name, uint16_t w, uint16_t h, bool primary) {
  return MonitorInfo{index, std::move(name), w, h, primary};
}

// The device name form of the first monitor on Windows.
const std::string kDisplay1 = "\\\\.\\DISPLAY1";

TEST(ListMonitors, VirtualLayouts) {
  struct Case {
    const char* what;
    std::vector<VirtualMonitor> layout;
    std::vector<MonitorInfo> expected;
    // What primary_monitor_index() must return for the list. It is 0 for the empty layout as well,
    // where no entry 0 exists.
    uint32_t primary_index;
  };
  // The width and height given to mon() are those before turning. Rotate90 and Rotate270 swap them
  // in the list, so 1920x1080 becomes 1080x1920, while Rotate180 leaves them as they are.
  auto rotated = [](MonitorRotation r) {
    auto m = mon("\\\\.\\DISPLAY1", 1920, 1080, true);
    m.rotation = r;
    return m;
  };
  // Sets how many monitor_info() calls succeed before the rest fail. Width and height come from
  // separate calls, so 1 gives 1920x0 and 0 gives 0x0; the monitor stays in the list either way.
  auto info_ok = [](std::optional<uint32_t> calls) {
    auto m = mon("\\\\.\\DISPLAY1", 1920, 1080, true);
    m.info_calls_ok = calls;
    return m;
  };
  // The monitor is flagged primary, yet asking it whether it is fails. The flag must then have no
  // effect, and the choice falls to the rule for layouts without a primary.
  auto primary_fails = [] {
    auto m = mon("\\\\.\\DISPLAY2", 1280, 1024, true);
    m.primary_fails = true;
    return m;
  };
  // The rows pin down the order of choice: the first monitor flagged primary, else the first one
  // covering (0, 0), else the first in the list. A monitor covers its left and top edges but not
  // the far ones. B at (-1023, -767) sized 1024x768 ends at (1, 1), so the origin is its last
  // pixel and it counts. A at x = -800 and 800 wide ends at 0, so it doesn't.
  const Case cases[] = {
      {"no monitor", {}, {}, 0},
      {"one monitor, name unreadable",
       {mon(std::nullopt, 1920, 1080, true)},
       {info(0, "Monitor 1", 1920, 1080, true)},
       0},
      {"second of two is primary",
       {mon("\\\\.\\DISPLAY1", 1920, 1080), mon("\\\\.\\DISPLAY2", 2560, 1440, true)},
       {info(0, "\\\\.\\DISPLAY1", 1920, 1080, false), info(1, "\\\\.\\DISPLAY2", 2560, 1440, true)},
       1},
      // None named primary (as on Xvfb): the one at the desktop's origin is.
      {"none is primary, the second one at the origin",
       {at(mon("A", 800, 600), -800, 0), mon("B", 1024, 768)},
       {info(0, "A", 800, 600, false), info(1, "B", 1024, 768, true)},
       1},
      {"none is primary, the origin on the second one's edge",
       {at(mon("A", 800, 600), 800, 0), at(mon("B", 1024, 768), -1023, -767)},
       {info(0, "A", 800, 600, false), info(1, "B", 1024, 768, true)},
       1},
      {"none is primary, the origin just past a monitor's edge",
       {at(mon("A", 800, 600), -800, 0), at(mon("B", 1024, 768), 0, 0)},
       {info(0, "A", 800, 600, false), info(1, "B", 1024, 768, true)},
       1},
      {"none is primary and none covers the origin: the first",
       {at(mon("A", 800, 600), 100, 0), at(mon("B", 1024, 768), 900, 0)},
       {info(0, "A", 800, 600, true), info(1, "B", 1024, 768, false)},
       0},
      {"none is primary, both at the origin: the first of them",
       {at(mon("A", 800, 600), 0, -600), mon("B", 1024, 768), mon("C", 640, 480)},
       {info(0, "A", 800, 600, false), info(1, "B", 1024, 768, true), info(2, "C", 640, 480, false)},
       1},
      {"none is primary, the one at the origin has no readable mode",
       {at(mon("A", 800, 600), 800, 0), [] {
          // B sits at the origin, but with no readable mode its position is unknown too, so it
          // can't be chosen for covering (0, 0). A starts at x = 800 and doesn't cover it either,
          // which leaves the first monitor in the list.
          auto m = mon("B", 1024, 768);
          m.info_calls_ok = 0;
          return m;
        }()},
       {info(0, "A", 800, 600, true), info(1, "B", 0, 0, false)},
       0},
      {"two primaries: only the first stays primary",
       {mon("A", 800, 600), mon("B", 1024, 768, true), mon("C", 640, 480, true)},
       {info(0, "A", 800, 600, false), info(1, "B", 1024, 768, true), info(2, "C", 640, 480, false)},
       1},
      {"a primary away from the origin stays primary",
       {mon("A", 800, 600), at(mon("B", 1024, 768, true), 800, 0)},
       {info(0, "A", 800, 600, false), info(1, "B", 1024, 768, true)},
       1},
      {"4K", {mon("\\\\.\\DISPLAY1", 3840, 2160, true)}, {info(0, "\\\\.\\DISPLAY1", 3840, 2160, true)}, 0},
      {"turned by 90 degrees", {rotated(MonitorRotation::Rotate90)}, {info(0, kDisplay1, 1080, 1920, true)}, 0},
      {"turned by 270 degrees", {rotated(MonitorRotation::Rotate270)}, {info(0, kDisplay1, 1080, 1920, true)}, 0},
      {"upside down", {rotated(MonitorRotation::Rotate180)}, {info(0, kDisplay1, 1920, 1080, true)}, 0},
      {"mode readable once: width only", {info_ok(1)}, {info(0, "\\\\.\\DISPLAY1", 1920, 0, true)}, 0},
      {"mode unreadable", {info_ok(0)}, {info(0, "\\\\.\\DISPLAY1", 0, 0, true)}, 0},
      // A failed test names nothing: the monitor at the origin is primary.
      {"primary test fails",
       {mon("\\\\.\\DISPLAY1", 1920, 1080), at(primary_fails(), 1920, 0)},
       {info(0, "\\\\.\\DISPLAY1", 1920, 1080, true), info(1, "\\\\.\\DISPLAY2", 1280, 1024, false)},
       0},
      {"name not valid UTF-8 at position 2",
       {mon("A", 800, 600, true), mon(std::string("B\xFF"), 800, 600)},
       {info(0, "A", 800, 600, true), info(1, "Monitor 2", 800, 600, false)},
       0},
      {"name with accents", {mon("Pantalla señal", 800, 600)}, {info(0, "Pantalla señal", 800, 600, true)}, 0},
      // Wider than 16 bits can carry: the largest value, not the low bits.
      {"beyond 16 bits", {mon("W", 70000, 65536)}, {info(0, "W", 65535, 65535, true)}, 0},
      {"exactly 16 bits", {mon("W", 65535, 1)}, {info(0, "W", 65535, 1, true)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A source per row, so that the count of successful calls in one layout can't affect the next.
    VirtualMonitorSource monitor_source(c.layout);
    // Has to exist before list_monitors() runs, or lines logged by that call would be missed.
    log::Capture cap;
    auto list = list_monitors(monitor_source);
    // Compares whole entries in order, so the index, the replacement name such as "Monitor 2" and
    // the flag are checked along with the size.
    EXPECT_EQ(list, c.expected);
    EXPECT_EQ(primary_monitor_index(list), c.primary_index);
    // The empty list is the one case without a primary. Every other list must hold exactly one,
    // whichever rule picked it.
    if (!list.empty()) {
      EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const MonitorInfo& m) { return m.primary; }), 1);
    }
    EXPECT_TRUE(cap.lines().empty());  // nothing is logged
  }
}

// A failed enumeration looks to the caller just like having no monitors: an empty list, not an
// error. The source keeps its layout meanwhile, so the monitor is back once enumeration works
// again.
TEST(ListMonitors, EnumerationFailureGivesAnEmptyList) {
  VirtualMonitorSource monitor_source({mon("A", 800, 600, true)});
  monitor_source.fail_enumeration(true);
  EXPECT_TRUE(list_monitors(monitor_source).empty());
  // The result 0 doesn't tell an empty list from one whose first monitor is primary, so a caller
  // must check for emptiness before using it as an index.
  EXPECT_EQ(primary_monitor_index({}), 0u);
  monitor_source.fail_enumeration(false);
  EXPECT_EQ(list_monitors(monitor_source).size(), 1u);
}

// Changes the layout under one source between two calls. The second list must show A's new size
// and B as primary, which a list kept from the first call would not.
TEST(ListMonitors, BuiltAfreshOnEachCall) {
  auto monitor_source = std::make_shared<VirtualMonitorSource>(std::vector<VirtualMonitor>{mon("A", 800, 600, true)});
  EXPECT_EQ(list_monitors(*monitor_source), (std::vector<MonitorInfo>{info(0, "A", 800, 600, true)}));
  // Has to be read before the next list_monitors() call adds to the count. Two calls for one
  // flagged monitor also show that no further mode is read to look for the origin when a primary
  // is named.
  EXPECT_EQ(monitor_source->info_calls(), 2u);  // width and height, each read on its own
  monitor_source->set_monitors({mon("A", 1024, 768), mon("B", 800, 600, true)});
  EXPECT_EQ(list_monitors(*monitor_source),
            (std::vector<MonitorInfo>{info(0, "A", 1024, 768, false), info(1, "B", 800, 600, true)}));
}

// Checks the virtual source itself, since the layout tests above depend on how it reports
// positions, turned sizes and handles.
TEST(VirtualMonitorSource, PositionsAndStaleHandles) {
  auto right = mon("R", 1920, 1080);
  right.x = 1920;
  right.y = -120;
  right.rotation = MonitorRotation::Rotate90;
  VirtualMonitorSource monitor_source({mon("L", 1920, 1080, true), right});
  auto handles = monitor_source.monitors_enumerate();
  ASSERT_TRUE(handles.has_value());
  ASSERT_EQ(handles->size(), 2u);
  // Handles come in the order of the layout, so the second one is R.
  auto mode = monitor_source.monitor_info((*handles)[1]);
  ASSERT_TRUE(mode.has_value());
  // The mode carries the size as already turned, 1080x1920, while the position stays as set,
  // including the negative y.
  EXPECT_EQ(*mode, (MonitorMode{1920, -120, 1080, 1920, MonitorRotation::Rotate90}));
  // Replaces the whole layout with L alone. The handle to R must fail from here on, while the one
  // to L, taken before the change, still works.
  monitor_source.set_monitors({mon("L", 1920, 1080, true)});
  EXPECT_FALSE(monitor_source.monitor_info((*handles)[1]).has_value());
  EXPECT_TRUE(monitor_source.monitor_info((*handles)[0]).has_value());
}

// ---------------------------------------------------------------- XRandR on Xvfb

class XrandrMonitorSourceTest : public test::XvfbTest {
 protected:
  // The expected sizes in the tests of this fixture depend on this screen: the full 1280x800 in
  // one, and two halves of 640x800 side by side in the other. Change them together.
  test::XvfbOptions options() const override {
    test::XvfbOptions o;
    o.width = 1280;
    o.height = 800;
    return o;
  }
};

TEST_F(XrandrMonitorSourceTest, OneMonitorOfTheScreenSize) {
  XrandrMonitorSource monitor_source;  // DISPLAY, set by the fixture
  // A fresh Xvfb names no primary output; its one monitor is primary anyway.
  EXPECT_EQ(list_monitors(monitor_source), (std::vector<MonitorInfo>{info(0, "screen", 1280, 800, true)}));
  ASSERT_TRUE(xvfb().set_primary_output().has_value());
  // The same list comes out by both routes: before, the monitor was primary without being named
  // so, and now it is named.
  EXPECT_EQ(list_monitors(monitor_source), (std::vector<MonitorInfo>{info(0, "screen", 1280, 800, true)}));

  // Asks the source directly, below list_monitors(), because the position and the rotation don't
  // appear in MonitorInfo.
  auto handles = monitor_source.monitors_enumerate();
  ASSERT_TRUE(handles.has_value());
  ASSERT_EQ(handles->size(), 1u);
  auto mode = monitor_source.monitor_info(handles->front());
  ASSERT_TRUE(mode.has_value()) << mode.error().display();
  EXPECT_EQ(*mode, (MonitorMode{0, 0, 1280, 800, MonitorRotation::Identity}));

  // The program's screen reads the same display.
  EXPECT_EQ(list_monitors(*x11_screen_services().monitor_source),
            (std::vector<MonitorInfo>{info(0, "screen", 1280, 800, true)}));
}

TEST_F(XrandrMonitorSourceTest, SeveralMonitorsOverOneScreen) {
  // IZQ takes over the screen's output, and the list expected below has no "screen" entry beside
  // the two added monitors.
  ASSERT_TRUE(xvfb().add_monitor("IZQ", 0, 0, 640, 800, false, /*take_output=*/true).has_value());
  ASSERT_TRUE(xvfb().add_monitor("DER", 640, 0, 640, 800, /*primary=*/true).has_value());
  XrandrMonitorSource monitor_source(xvfb().display());
  // The X server lists the primary monitor first.
  auto list = list_monitors(monitor_source);
  // The index follows the server's order, not the order of adding: DER was added second but gets
  // index 0.
  EXPECT_EQ(list, (std::vector<MonitorInfo>{info(0, "DER", 640, 800, true), info(1, "IZQ", 640, 800, false)}));
  EXPECT_EQ(primary_monitor_index(list), 0u);

  auto handles = monitor_source.monitors_enumerate();
  ASSERT_TRUE(handles.has_value());
  ASSERT_EQ(handles->size(), 2u);
  // The x positions confirm that handles come in the same order as the list: DER at 640 first,
  // then IZQ at 0.
  EXPECT_EQ(monitor_source.monitor_info((*handles)[0])->x, 640);
  EXPECT_EQ(monitor_source.monitor_info((*handles)[1])->x, 0);

  // A handle names its monitor until that monitor is gone.
  ASSERT_TRUE(xvfb().remove_monitor("DER").has_value());
  // With DER gone only one monitor is left, yet the second handle must still lead to IZQ. A handle
  // that was a mere position in the list would fail this, as IZQ has moved from second to first.
  EXPECT_FALSE(monitor_source.monitor_info((*handles)[0]).has_value());
  EXPECT_FALSE(monitor_source.monitor_device_name((*handles)[0]).has_value());
  auto left = monitor_source.monitor_device_name((*handles)[1]);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, "IZQ");
}

// Which monitor is primary on an X server that names one, none or another,
// each case on an Xvfb of its own: the monitor source and the list agree, and exactly
// one monitor is primary.
TEST(XrandrMonitorSourcePrimary, ExactlyOneOnEveryLayout) {
  using Setup = std::function<Status(test::XvfbServer&)>;
  struct Case {
    const char* what;
    Setup setup;
    size_t monitors;
    const char* primary;  // its name; empty: the first in the list
  };
  // Builds the setup for two monitors that differ only in their primary flags and in where IZQ
  // starts. With left_x = 20, IZQ begins at 20 and DER at 640, so neither covers the origin.
  auto two = [](bool left_primary, bool right_primary, int left_x) -> Setup {
    // Captures by copy because the returned function runs in the loop below, long after the
    // arguments of this call are gone.
    return [=](test::XvfbServer& x) -> Status {
      if (auto s = x.add_monitor("IZQ", left_x, 0, 640, 800, left_primary, /*take_output=*/true); !s) return s;
      return x.add_monitor("DER", 640, 0, 640, 800, right_primary);
    };
  };
  const Case cases[] = {
      {"as it comes", [](test::XvfbServer&) { return ok(); }, 1, "screen"},
      {"its output made primary", [](test::XvfbServer& x) { return x.set_primary_output(); }, 1, "screen"},
      {"two, none primary: the one at the origin", two(false, false, 0), 2, "IZQ"},
      {"two, the one away from the origin primary", two(false, true, 0), 2, "DER"},
      {"two, the one at the origin primary", two(true, false, 0), 2, "IZQ"},
      {"two, none primary nor at the origin: the first", two(false, false, 20), 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto x = test::XvfbServer::start(1280, 800);
    ASSERT_TRUE(x.has_value()) << x.error().display();
    ASSERT_TRUE(c.setup(**x).has_value());
    XrandrMonitorSource monitor_source((*x)->display());
    const auto list = list_monitors(monitor_source);
    // Stops the case here on a mismatch, since the checks below index into the list and take its
    // front.
    ASSERT_EQ(list.size(), c.monitors);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const MonitorInfo& m) { return m.primary; }), 1);
    const uint32_t primary = primary_monitor_index(list);
    // An empty name in the table means the first entry, whichever monitor the server put there, so
    // that case doesn't depend on the server's order.
    EXPECT_EQ(list[primary].name, *c.primary ? std::string(c.primary) : list.front().name);
    auto handles = monitor_source.monitors_enumerate();
    ASSERT_TRUE(handles.has_value());
    ASSERT_EQ(handles->size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      // The source must give the same answer as the list even where the server names no primary,
      // so it applies the fallback to the origin or the first monitor itself. Comparing by index
      // works because both enumerations come in the same order.
      auto p = monitor_source.monitor_is_primary((*handles)[i]);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(*p, list[i].primary) << list[i].name;
    }
  }
}

TEST(XrandrMonitorSourceWithoutServer, NoDisplayGivesAnEmptyList) {
  test::ScopedEnv env;
  // Comes before the source is constructed, as a source without an argument takes its display from
  // this variable.
  env.unset("DISPLAY");
  XrandrMonitorSource from_env;
  // Construction succeeds without a server; the failure shows up only when monitors are
  // enumerated, and list_monitors() turns it into an empty list.
  EXPECT_FALSE(from_env.monitors_enumerate().has_value());
  EXPECT_TRUE(list_monitors(from_env).empty());
  // A display number no server has.
  XrandrMonitorSource nowhere(std::string(":1999"));
  EXPECT_FALSE(nowhere.monitors_enumerate().has_value());
  EXPECT_TRUE(list_monitors(nowhere).empty());
}

// The monitor source keeps its connection: a server that goes away fails the operations
// meanwhile, and a new server on the same display is found at the next one,
// with its own screen size.
TEST(XrandrMonitorSourceAcrossServers, ANewServerOnTheDisplayIsFoundAgain) {
  auto first = test::XvfbServer::start_apart(1280, 800);
  ASSERT_TRUE(first) << first.error().display();
  // Saved now because the server object is destroyed below, and the second server has to start on
  // the same number.
  const int number = (*first)->number();
  XrandrMonitorSource monitor_source((*first)->display());
  EXPECT_EQ(list_monitors(monitor_source), (std::vector<MonitorInfo>{info(0, "screen", 1280, 800, true)}));

  // Destroys the server held inside the result, while monitor_source stays alive with a connection
  // that no longer leads anywhere.
  first->reset();
  EXPECT_FALSE(monitor_source.monitors_enumerate().has_value());
  EXPECT_TRUE(list_monitors(monitor_source).empty());

  // Uses a different size on purpose: 800x600 can only come from the new server, whereas 1280x800
  // would mean stale data from the first.
  auto second = test::XvfbServer::start_on(number, 800, 600);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(list_monitors(monitor_source), (std::vector<MonitorInfo>{info(0, "screen", 800, 600, true)}));
}

}  // namespace
}  // namespace tarvo
