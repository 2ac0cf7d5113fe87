// The clipboard on the CLIPBOARD selection: an owner thread per instance that
// serves other programs' requests and reads theirs, on a connection of its own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// Xlib names its status type with a macro that would hide ours.
#undef Status

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "base/thread.h"
#include "base/utf8.h"
#include "platform/x11/display_connection.h"
#include "platform/x11/x11_clipboard.h"

namespace tarvo {
namespace {

using Clock = std::chrono::steady_clock;
using Data = std::shared_ptr<const std::vector<uint8_t>>;

constexpr const char* kClosedText = "el portapapeles no está disponible: se perdió la conexión con el servidor X";
constexpr const char* kNoText = "el portapapeles no tiene texto";
constexpr const char* kNoImage = "el portapapeles no tiene imagen";
// Properties a read may use, one after the other: a read that was given up
// leaves its owner writing to the old one.
constexpr size_t kReadProperties = 4;

// What this instance offers while it owns CLIPBOARD.
struct Content {
  bool image = false;
  // Shared and immutable: an INCR transfer keeps its own reference, so replacing or dropping the
  // content midway doesn't disturb what a requestor is still receiving.
  Data bytes;   // a text in UTF-8, or the PNG file of an image
  Data latin1;  // the STRING form of a text, made when first asked for
};

// One INCR transfer to a requestor: the next chunk goes out when the
// requestor deletes the property.
struct Transfer {
  // A transfer is identified by window and property together, since one window may run several at
  // once. `offset` counts the bytes already written. `deadline` is renewed with each chunk, so it
  // limits a requestor's silence and not the length of the whole transfer.
  Window requestor = 0;
  Atom property = 0;
  Atom type = 0;
  Data data;
  size_t offset = 0;
  Clock::time_point deadline;
};

// One property as read. At most one of the two lists is filled; both stay empty for an empty
// property and for an INCR announcement, which callers recognise by `type`.
struct Received {
  Atom type = 0;
  std::vector<uint8_t> bytes;  // format 8 data
  std::vector<Atom> atoms;     // format 32 data (a TARGETS list)
};

// A failed read; `refused`: the owner does not offer that format (another
// one may do).
struct ReadFailure {
  Error error;
  bool refused = false;
};
using ReadResult = std::variant<Received, ReadFailure>;

Data make_data(std::string_view s) { return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end()); }

// Latin-1 bytes equal the first 256 code points, so a byte from 0x80 up becomes two UTF-8 bytes:
// 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(const std::vector<uint8_t>& in) {
  std::string out;
  out.reserve(in.size());
  for (uint8_t b : in) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Characters beyond Latin-1 become '?'.
Data utf8_to_latin1(const std::vector<uint8_t>& utf8) {
  // The loop takes each length from the lead byte and reads valid[i + 1] without a bounds check,
  // so it depends on well-formed UTF-8 here.
  const std::string valid = utf8_lossy(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
  std::vector<uint8_t> out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<uint8_t>(valid[i]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (len == 2) {
      // Only two-byte sequences can hold U+0080 to U+00FF. C3 A9 gives 3 << 6 | 0x29 = 0xE9 and is
      // kept; C4 80 gives 0x100, which no longer fits and becomes '?'.
      const uint32_t cp = (uint32_t{lead} & 0x1F) << 6 | (static_cast<uint8_t>(valid[i + 1]) & 0x3F);
      out.push_back(cp <= 0xFF ? static_cast<uint8_t>(cp) : '?');
    } else {
      out.push_back(len == 1 ? lead : '?');
    }
    i += len;
  }
  return std::make_shared<const std::vector<uint8_t>>(std::move(out));
}

// Converts a remaining time for poll. The cast truncates, so 1 is added: with 0.4 ms left the
// result is 1, not a 0 that would make the caller spin. Overdue times become 0. Long ones are cut
// to 1000 ms, so callers must loop and compute the rest again.
int poll_timeout_ms(Clock::duration left) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
}

}  // namespace

// The state behind one clipboard. Public methods queue a job through call() and block; the thread
// in run() executes jobs and X events in turn, so selection state and the display need no lock. A
// job that waits for an answer does so in wait_event, which goes on serving other programs
// meanwhile. Only the job queue and `stopping` are shared under `mu`; the two atomic counters may
// be read from any thread.
struct X11Clipboard::Impl {
  X11ClipboardOptions options;
  Display* d = nullptr;
  Window win = 0;
  int fixes_event_base = 0;
  int wake_fd = -1;
  // Also the largest content sent in a single property write; anything bigger goes out by INCR.
  size_t chunk = 0;  // INCR chunk in bytes

  Atom clipboard = 0, targets = 0, timestamp = 0, utf8 = 0, text = 0, png = 0, incr = 0, time_prop = 0;
  Atom read_props[kReadProperties] = {};
  // Index of the property the next read will use; give_up moves it on.
  size_t read_prop = 0;

  std::atomic<uint32_t> sequence{0};
  std::atomic<size_t> incr_served{0};

  // Owner thread only.
  std::optional<Content> content;
  // The server time at which the selection was taken. CurrentTime means it is unknown, which
  // switches off the age check in answer().
  Time owned_time = CurrentTime;
  std::vector<Transfer> transfers;
  // What the owner at a sequence number offers (see offered_targets).
  std::optional<std::pair<uint32_t, std::optional<std::vector<Atom>>>> targets_cache;
  // Set by the destructor once the thread has ended; it makes unusable() true, so leftover jobs
  // fail without touching the display.
  bool closing = false;

  std::mutex mu;  // guards jobs and stopping
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;

  // Also runs for a half-built object when open() fails, hence the tests for a thread, display and
  // descriptor that may not exist. The thread must be joined before the display and wake_fd are
  // closed, because it uses both.
  ~Impl() {
    if (thread.joinable()) {
      {
        // Under the same lock as the check in call(): a job is either queued before this point or
        // rejected, never added after the last run_jobs.
        std::lock_guard lock(mu);
        stopping = true;
      }
      // The thread may be in a poll without timeout and would not notice `stopping` by itself.
      wake();
      thread.join();
    }
    closing = true;
    run_jobs();  // none should be left; any that is gets its error
    if (d != nullptr) close_x_display(d);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  bool unusable() const { return closing || x_display_lost(d); }

  void wake() const {
    const uint64_t one = 1;
    // An eventfd adds up its writes, so several wakes before the thread looks merge into one. A
    // write fails for a full counter only when the descriptor is readable already, so the result
    // can be ignored.
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Runs `job` on the owner thread and waits for its result. The owner
  // thread bounds every job's waits; the wait here only guards against a
  // server that stops answering altogether.
  template <class R>
  R call(std::function<R()> job) {
    // Shared because std::function needs a copyable callable and a promise can only be moved. It
    // also keeps the promise alive for a job that finishes after the caller has stopped waiting.
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    {
      std::lock_guard lock(mu);
      if (stopping) return Error(kClosedText);
      jobs.push_back([done, job = std::move(job)] { done->set_value(job()); });
    }
    wake();
    // The wait counts from queuing, so it includes jobs ahead of this one. With a read limit of 2
    // s it lasts 7 s, which normally lets the job's own, more precise error arrive first. A
    // timeout does not cancel the job: it may still run later.
    if (result.wait_for(options.read_limit + std::chrono::seconds(5)) != std::future_status::ready) {
      return Error("el portapapeles no respondió a tiempo");
    }
    return result.get();
  }

  // ---- The owner thread ----

  void run() {
    // Each round runs the jobs, then the events, and sleeps last. Events already in Xlib's queue
    // no longer make the socket readable, so sleeping before dispatch_pending could leave them
    // unanswered.
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      run_jobs();
      if (!unusable()) {
        dispatch_pending();
        expire_transfers();
      }
      wait_for_work();
    }
  }

  void run_jobs() {
    std::deque<std::function<void()>> batch;
    {
      // The batch is swapped out so that jobs run without `mu`; a read may take seconds, and other
      // threads must still be able to queue. Jobs added meanwhile wait for the next round.
      std::lock_guard lock(mu);
      batch.swap(jobs);
    }
    for (auto& job : batch) job();
  }

  void wait_for_work() {
    // With the connection lost only wake_fd is watched: a dead socket stays readable and would
    // turn the loop into a busy one. Jobs still arrive and get their error.
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t n = 1;
    if (!unusable()) {
      fds[1].fd = ConnectionNumber(d);
      n = 2;
    }
    // Sleep without limit unless a transfer can expire. A deadline 2.5 s away is reached in
    // several sleeps of at most 1 s.
    int timeout = -1;
    if (!transfers.empty()) {
      auto next = std::min_element(transfers.begin(), transfers.end(),
                                   [](const Transfer& a, const Transfer& b) { return a.deadline < b.deadline; });
      timeout = poll_timeout_ms(next->deadline - Clock::now());
    }
    ::poll(fds, n, timeout);
    // Drained after the poll and before the next run_jobs. A job is queued before its wake is
    // written, so a wake consumed here always belongs to a job the next round will see. The
    // descriptor is non-blocking, so this returns at once when the X socket or the timeout ended
    // the poll.
    uint64_t drained = 0;
    [[maybe_unused]] auto r = ::read(wake_fd, &drained, sizeof drained);
  }

  void dispatch_pending() {
    while (!unusable() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle_event(ev);
    }
  }

  // The next event for which `match` holds, handling every other one on the
  // way; none once `deadline` has passed.
  std::optional<XEvent> wait_event(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline) {
    for (;;) {
      // Arrived events are examined before the deadline, so an answer already here counts even if
      // time has just run out. A matching event goes to the caller alone and skips handle_event.
      while (!unusable() && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (match(ev)) return ev;
        handle_event(ev);
      }
      const auto left = deadline - Clock::now();
      if (unusable() || left <= Clock::duration::zero()) return std::nullopt;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, poll_timeout_ms(left));
    }
  }

  void handle_event(XEvent& ev) {
    if (ev.type == fixes_event_base + XFixesSelectionNotify) {
      // Every ownership change counts, including our own and an owner that closed or vanished.
      // XFIXES events have a number assigned at run time, so they are tested apart from the
      // switch.
      if (reinterpret_cast<XFixesSelectionNotifyEvent&>(ev).selection == clipboard) sequence.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        // A clear from before a later take-over of ours is stale.
        if (ev.xselectionclear.selection == clipboard && XGetSelectionOwner(d, clipboard) != win) content.reset();
        break;
      case PropertyNotify:
        // A requestor deletes the property once it has read it, which asks for the next chunk.
        // Deletions that belong to no transfer are ignored there.
        if (ev.xproperty.state == PropertyDelete) advance_transfer(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  // A server timestamp (the time of a property change of our own); none:
  // CurrentTime.
  Time server_time(Clock::time_point deadline) {
    // Appending zero bytes changes no data but still produces a PropertyNotify, and that event
    // carries the server's time.
    XChangeProperty(d, win, time_prop, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    auto ev = wait_event(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == time_prop;
        },
        deadline);
    return ev ? ev->xproperty.time : CurrentTime;
  }

  // ---- Serving other programs ----

  void serve(const XSelectionRequestEvent& req) {
    XEvent reply{};
    XSelectionEvent& r = reply.xselection;
    r.type = SelectionNotify;
    r.display = d;
    r.requestor = req.requestor;
    r.selection = req.selection;
    r.target = req.target;
    r.time = req.time;
    // None tells the requestor that the request was refused. It is replaced only after answer()
    // has written the property, because the requestor may read it as soon as the notice arrives.
    r.property = None;
    // Clients from before ICCCM 2 name no property: the target stands in.
    const Atom property = req.property != None ? req.property : req.target;
    if (answer(req, property)) r.property = property;
    XSendEvent(d, req.requestor, False, NoEventMask, &reply);
    XFlush(d);
  }

  bool answer(const XSelectionRequestEvent& req, Atom property) {
    if (!content || req.selection != clipboard || req.owner != win) return false;
    // A request from before we took the selection was meant for the previous owner: with ownership
    // at 5000, one stamped 4000 is refused and one stamped 5000 is served. Either time being
    // CurrentTime skips the test.
    if (req.time != CurrentTime && owned_time != CurrentTime && req.time < owned_time) return false;
    if (req.target == targets) {
      std::vector<Atom> list{targets, timestamp};
      if (content->image) {
        list.push_back(png);
      } else {
        list.insert(list.end(), {utf8, text, XA_STRING});
      }
      XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (req.target == timestamp) {
      // Xlib takes format 32 items as longs, even where a long has 64 bits; a 32-bit variable
      // would be read past its end.
      const long t = static_cast<long>(owned_time);
      XChangeProperty(d, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      return true;
    }
    if (content->image) return req.target == png && send_data(req.requestor, property, png, content->bytes);
    // TEXT leaves the encoding to the owner, so the property's type says UTF8_STRING and not TEXT.
    if (req.target == utf8 || req.target == text) return send_data(req.requestor, property, utf8, content->bytes);
    if (req.target == XA_STRING) {
      // The converted form lives in the same Content as its text, so a new take-over discards both
      // together.
      if (!content->latin1) content->latin1 = utf8_to_latin1(*content->bytes);
      return send_data(req.requestor, property, XA_STRING, content->latin1);
    }
    return false;
  }

  // Writes the data at once if it fits in a chunk, otherwise announces an INCR transfer that
  // advance_transfer feeds. False means nothing was written and the request is to be refused.
  bool send_data(Window requestor, Atom property, Atom type, const Data& data) {
    // An empty vector may return a null data pointer; this gives Xlib a valid address for zero
    // bytes.
    static const unsigned char kNothing = 0;
    if (data->size() <= chunk) {
      XChangeProperty(d, requestor, property, type, 8, PropModeReplace, data->empty() ? &kNothing : data->data(),
                      static_cast<int>(data->size()));
      return true;
    }
    // A repeated request for the same property starts that transfer afresh.
    std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    // Checked after the repeated transfer is removed, so a restart does not count against itself.
    if (transfers.size() >= options.max_transfers) return false;
    // Must come before the announcement is written: the requestor may delete it immediately, and
    // that deletion is the signal for the first chunk.
    XSelectInput(d, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data->size());
    XChangeProperty(d, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                    1);
    transfers.push_back(Transfer{requestor, property, type, data, 0, Clock::now() + options.transfer_limit});
    return true;
  }

  // The requestor deleted a property: the next chunk, or the empty one that
  // ends the transfer.
  void advance_transfer(Window window, Atom property) {
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](const Transfer& t) { return t.requestor == window && t.property == property; });
    if (it == transfers.end()) return;
    static const unsigned char kNothing = 0;
    const size_t left = it->data->size() - it->offset;
    // With chunks of 65536 bytes, 150000 bytes go out as 65536, 65536 and 18928. The next deletion
    // finds nothing left, and n = 0 writes the empty property that marks the end, even when the
    // size is an exact multiple.
    const size_t n = std::min(chunk, left);
    XChangeProperty(d, window, property, it->type, 8, PropModeReplace,
                    n == 0 ? &kNothing : it->data->data() + it->offset, static_cast<int>(n));
    XFlush(d);
    if (n == 0) {
      // This erases the entry, so `it` may not be used afterwards. Expired transfers also end this
      // way but are not added to incr_served.
      end_transfer(it);
      incr_served.fetch_add(1);
      return;
    }
    it->offset += n;
    it->deadline = Clock::now() + options.transfer_limit;
  }

  void end_transfer(std::vector<Transfer>::iterator it) {
    // Copied first, because the erase invalidates `it`. The event mask belongs to the window, not
    // to one property, so it is cleared only when no other transfer to that window remains.
    const Window requestor = it->requestor;
    transfers.erase(it);
    const bool more = std::any_of(transfers.begin(), transfers.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    if (!more) XSelectInput(d, requestor, NoEventMask);
  }

  void expire_transfers() {
    const auto now = Clock::now();
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (it->deadline <= now) {
        end_transfer(it);
        // The erase invalidated the iterator, so the scan starts over; every restart has one
        // transfer less, so it ends.
        it = transfers.begin();
      } else {
        ++it;
      }
    }
  }

  // ---- Taking the selection ----

  Status take_ownership(Content c) {
    if (unusable()) return Error(kClosedText);
    // Requests that came in earlier are answered with the old content before it is replaced.
    dispatch_pending();
    const Time t = server_time(Clock::now() + options.read_limit);
    XSetSelectionOwner(d, clipboard, win, t);
    // XSetSelectionOwner has no reply, and the server ignores it if the time is out of date, so
    // ownership has to be asked for.
    if (XGetSelectionOwner(d, clipboard) != win) {
      return Error("no se pudo escribir en el portapapeles").caused_by("XSetSelectionOwner: otro programa lo retiene");
    }
    // No event is handled between taking the selection and here. A request for the new selection
    // waits in the queue until content and time are both in place.
    content = std::move(c);
    owned_time = t;
    // The server's notice of our own change arrives before the sync's
    // reply: once it is handled, the sequence number shows the change.
    XSync(d, False);
    dispatch_pending();
    return ok();
  }

  // ---- Reading another program's selection ----

  ReadResult give_up(std::string why) {
    // The late owner may still write to the property just used, so the next read takes another
    // one. The failure is not marked `refused`: callers then stop and do not spend more time on a
    // second format.
    read_prop = (read_prop + 1) % kReadProperties;
    return ReadFailure{Error(std::move(why)), false};
  }

  ReadResult take_property(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    // The length is counted in units of four bytes, and the 1 covers the remainder: a limit of 10
    // bytes gives 3 units, or 12 bytes.
    const long max_longs = static_cast<long>(options.max_read_bytes / 4 + 1);
    // True deletes the property after the read, but only when nothing is left over. For INCR this
    // deletion tells the owner to send the next piece.
    const int st = XGetWindowProperty(d, win, property, 0, max_longs, True, AnyPropertyType, &type, &format, &items,
                                      &after, &raw);
    std::unique_ptr<unsigned char, int (*)(void*)> owned(raw, XFree);
    if (st != Success) return give_up("no se pudo leer el portapapeles");
    // A property read in part is not deleted by the call above, so it is removed by hand.
    if (after > 0) {
      XDeleteProperty(d, win, property);
      return give_up("el contenido del portapapeles es demasiado grande");
    }
    Received out;
    out.type = type;
    if (type == incr) return out;
    // Empty is a success, not a failure: read_incr takes it as the end of the transfer.
    if (raw == nullptr || items == 0) return out;
    if (format == 8) {
      out.bytes.assign(raw, raw + items);
    } else if (format == 32) {  // Xlib hands 32-bit items over as longs
      const auto* longs = reinterpret_cast<const unsigned long*>(raw);
      out.atoms.assign(longs, longs + items);
    } else {
      return ReadFailure{Error("el portapapeles ofrece un formato inesperado"), true};
    }
    return out;
  }

  // Collects the pieces until an empty one arrives. One deadline covers the whole transfer and is
  // not renewed per piece. Waiting for PropertyNewValue is essential, since our own deletions in
  // take_property raise PropertyNotify on the same property.
  ReadResult read_incr(Atom property, Clock::time_point deadline) {
    Received all;
    for (;;) {
      auto ev = wait_event(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
          },
          deadline);
      if (!ev) return give_up("el programa dueño del portapapeles no terminó de enviarlo a tiempo");
      auto piece = take_property(property);
      auto* got = std::get_if<Received>(&piece);
      if (got == nullptr) return piece;
      if (got->bytes.empty()) return all;
      // Each piece passes the limit of take_property by itself, so the sum is checked too, before
      // it is appended.
      if (all.bytes.size() + got->bytes.size() > options.max_read_bytes) {
        return give_up("el contenido del portapapeles es demasiado grande");
      }
      all.type = got->type;
      all.bytes.insert(all.bytes.end(), got->bytes.begin(), got->bytes.end());
    }
  }

  ReadResult read_selection(Atom target, Clock::time_point deadline) {
    if (XGetSelectionOwner(d, clipboard) == None) return ReadFailure{Error("el portapapeles está vacío"), true};
    const Atom property = read_props[read_prop];
    // Removes what an abandoned read may have left, so that old data is not taken for this answer.
    XDeleteProperty(d, win, property);
    const Time t = server_time(deadline);
    XConvertSelection(d, clipboard, target, property, win, t);
    auto ev = wait_event(
        [&](const XEvent& e) {
          // Target and time must match so that a late reply to an earlier request is not accepted.
          // CurrentTime is let through for owners that do not repeat the time they were given.
          const XSelectionEvent& s = e.xselection;
          return e.type == SelectionNotify && s.requestor == win && s.selection == clipboard && s.target == target &&
                 (s.time == t || s.time == CurrentTime);
        },
        deadline);
    if (!ev) return give_up("el programa dueño del portapapeles no respondió a tiempo");
    if (ev->xselection.property == None) return ReadFailure{Error("el portapapeles no ofrece ese formato"), true};
    auto first = take_property(ev->xselection.property);
    // take_property has already deleted the announcement, which starts the owner sending; the
    // pieces must be collected from here.
    if (auto* got = std::get_if<Received>(&first); got != nullptr && got->type == incr) {
      return read_incr(ev->xselection.property, deadline);
    }
    return first;
  }

  // The formats the current owner offers, asked once per clipboard change;
  // none when it does not say (every format is then tried); an error when
  // the owner does not answer in time or answers too much.
  Result<std::optional<std::vector<Atom>>> offered_targets(Clock::time_point deadline) {
    // Read before asking. If the owner changes during the question, the answer is stored under the
    // old number and the next call asks again.
    const uint32_t now = sequence.load();
    if (targets_cache && targets_cache->first == now) return targets_cache->second;
    std::optional<std::vector<Atom>> offered;
    ReadResult r = read_selection(targets, deadline);
    // A timeout is not cached, so a later call retries; a refusal is cached below as "does not
    // say".
    if (auto* f = std::get_if<ReadFailure>(&r); f != nullptr && !f->refused) return f->error;
    if (auto* got = std::get_if<Received>(&r); got != nullptr && !got->atoms.empty()) offered = got->atoms;
    targets_cache.emplace(now, offered);
    return offered;
  }

  // Whether a format may be asked for: offered, or the owner does not say.
  static bool offers(const std::optional<std::vector<Atom>>& offered, Atom target) {
    return !offered || std::find(offered->begin(), offered->end(), target) != offered->end();
  }

  Result<std::string> get_text() {
    if (unusable()) return Error(kClosedText);
    // Handles a waiting SelectionClear first; otherwise text that another program has already
    // replaced could be returned as ours.
    dispatch_pending();
    if (content) {
      if (content->image) return Error(kNoText);
      return std::string(content->bytes->begin(), content->bytes->end());
    }
    const auto deadline = Clock::now() + options.read_limit;
    // Some owners answer any format with what they hold: an image owner
    // would hand its PNG file over as a text.
    const auto asked = offered_targets(deadline);
    if (!asked) return asked.error().context(kNoText);
    const auto& offered = *asked;
    // Starts as a refusal, so an owner without UTF8_STRING falls through to STRING, and one with
    // neither ends as "no text". A timeout on the first format is not `refused` and skips the
    // second.
    ReadResult r = ReadFailure{Error(kNoText), true};
    if (offers(offered, utf8)) r = read_selection(utf8, deadline);
    if (auto* f = std::get_if<ReadFailure>(&r); f != nullptr && f->refused && offers(offered, XA_STRING)) {
      r = read_selection(XA_STRING, deadline);
    }
    if (auto* f = std::get_if<ReadFailure>(&r)) return f->refused ? Error(kNoText) : f->error.context(kNoText);
    const Received& got = std::get<Received>(r);
    // The type actually received decides the decoding, not the format asked for.
    if (got.type == XA_STRING) return latin1_to_utf8(got.bytes);
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(got.bytes.data()), got.bytes.size()));
  }

  // Like get_text, but with PNG as the only format and no fallback. Our own image is decoded from
  // the stored file as well.
  Result<RgbaBitmap> get_image() {
    if (unusable()) return Error(kClosedText);
    dispatch_pending();
    if (content) {
      if (!content->image) return Error(kNoImage);
      return decode_png(*content->bytes);
    }
    const auto deadline = Clock::now() + options.read_limit;
    const auto asked = offered_targets(deadline);
    if (!asked) return asked.error().context(kNoImage);
    if (!offers(*asked, png)) return Error(kNoImage);
    ReadResult r = read_selection(png, deadline);
    if (auto* f = std::get_if<ReadFailure>(&r)) return f->refused ? Error(kNoImage) : f->error.context(kNoImage);
    return decode_png(std::get<Received>(r).bytes);
  }
};

// Prepares the connection, atoms, window and wake_fd on the caller's thread and starts the owner
// thread last, since it uses them all. Every early return leaves the cleanup to Impl's destructor.
Result<std::shared_ptr<X11Clipboard>> X11Clipboard::open(X11ClipboardOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const char* name = impl->options.display ? impl->options.display->c_str() : nullptr;
  impl->d = open_x_display(name);
  if (impl->d == nullptr) {
    return Error("no se pudo abrir el portapapeles")
        .caused_by(std::string("XOpenDisplay: no se pudo abrir la pantalla ") + (name ? name : "(DISPLAY)"));
  }
  Display* d = impl->d;
  int error_base = 0;
  if (!XFixesQueryExtension(d, &impl->fixes_event_base, &error_base)) {
    return Error("no se pudo abrir el portapapeles").caused_by("XFixesQueryExtension: la pantalla no tiene XFIXES");
  }
  const char* names[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT", "image/png", "INCR",
                         "_TARVO_TIME", "_TARVO_CLIP_0", "_TARVO_CLIP_1", "_TARVO_CLIP_2", "_TARVO_CLIP_3"};
  Atom atoms[std::size(names)] = {};
  // One call for all names; False creates those that don't exist yet. The order of `names` must
  // match the assignments below, and its last four entries must match kReadProperties.
  XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
  impl->clipboard = atoms[0];
  impl->targets = atoms[1];
  impl->timestamp = atoms[2];
  impl->utf8 = atoms[3];
  impl->text = atoms[4];
  impl->png = atoms[5];
  impl->incr = atoms[6];
  impl->time_prop = atoms[7];
  std::copy(atoms + 8, atoms + 12, impl->read_props);

  // The extended size is 0 when the server lacks big requests. Both sizes are in units of four
  // bytes: 65535 units give 262140, less 1024 kept free for the request's own fields, so 261116
  // bytes. The lower bound of 1 keeps a zero option from ending every transfer before any data is
  // sent.
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  const size_t request_bytes = static_cast<size_t>(max_request) * 4 - 1024;
  impl->chunk = std::max<size_t>(1, std::min(impl->options.incr_chunk, request_bytes));

  // A window of our own, never mapped, owns the selection and receives the
  // answers to our requests.
  impl->win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, impl->win, PropertyChangeMask);
  XFixesSelectSelectionInput(d, DefaultRootWindow(d), impl->clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);

  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return errno_error("eventfd", errno).context("no se pudo abrir el portapapeles");
  Impl* raw = impl.get();
  // The raw pointer stays valid because moving the unique_ptr doesn't move the Impl, and its
  // destructor joins the thread.
  impl->thread = spawn_thread("portapapeles-x11", [raw] { raw->run(); });
  return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

// Needs no job, so it answers at once even while the owner thread is busy with a read.
uint32_t X11Clipboard::sequence_number() { return impl_->sequence.load(); }

Result<std::string> X11Clipboard::get_text() {
  return impl_->call<Result<std::string>>([impl = impl_.get()] { return impl->get_text(); });
}

Result<RgbaBitmap> X11Clipboard::get_image() {
  return impl_->call<Result<RgbaBitmap>>([impl = impl_.get()] { return impl->get_image(); });
}

Status X11Clipboard::set_text(std::string_view text) {
  Content c;
  // The text is copied because the view need not outlive the call, while the content is served for
  // as long as we own the selection.
  c.bytes = make_data(text);
  return impl_->call<Status>([impl = impl_.get(), c = std::move(c)]() mutable { return impl->take_ownership(c); });
}

Status X11Clipboard::set_image(const RgbaBitmap& image) {
  // Encoded here, so that the owner thread goes on serving meanwhile.
  auto file = encode_png(image);
  if (!file) return file.error().context("no se pudo escribir la imagen en el portapapeles");
  Content c;
  c.image = true;
  c.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*file));
  return impl_->call<Status>([impl = impl_.get(), c = std::move(c)]() mutable { return impl->take_ownership(c); });
}

size_t X11Clipboard::incr_transfers_served() const { return impl_->incr_served.load(); }

// Each call of the returned factory opens a new clipboard with its own connection and thread, on
// the display named by DISPLAY.
ClipboardFactory default_clipboard_factory() {
  return []() -> Result<std::shared_ptr<Clipboard>> {
    auto cb = X11Clipboard::open();
    if (!cb) return cb.error();
    return std::shared_ptr<Clipboard>(std::move(*cb));
  };
}

}  // namespace tarvo
