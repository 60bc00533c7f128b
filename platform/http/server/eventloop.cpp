#include "platform/http/server/eventloop.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/blocking/blocking.hpp"
#include "platform/http/server/acceptor.hpp"
#include "platform/http/server/placement.hpp"
#include "platform/http/server/regions.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace {

constexpr int kMaxEvents = 256;
// Connections taken from the listening socket per readiness: one, so that a burst of new
// connections spreads over the loops rather than landing on the first one woken.
constexpr int kAcceptBatch = 1;
// Spare threads kept waiting beyond this number end, and any that waited this long for a loop:
// after a burst of waits the process shrinks back to its loops.
constexpr std::size_t kMaxSpare = 64;
constexpr std::chrono::seconds kSpareIdle{1};
// A loop whose listening socket could not join its epoll set tries again after this long.
constexpr std::chrono::milliseconds kRelisten{100};
// A loop measures how much of its time it works over windows of this length; a loop asleep
// for longer than one works none.
constexpr std::chrono::milliseconds kWindow{16};
#ifndef NDEBUG
constexpr std::chrono::milliseconds kHeldUp{100};
#endif
std::int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// The CPU time the calling thread has used.
std::chrono::nanoseconds ThreadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The cores this process may run on (a CPU set or container limit can be smaller than the
// machine).
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Tags of the loop's own descriptors in its epoll set.
char kListenTag;
char kWakeTag;

struct Loop;

// Where a connection of a loop is in its life. The phase alone says which deadline list holds
// it, and which thread may touch it.
enum class Phase {
  kArriving,   // accepted by another loop, on its way to this one through the inbox
  kReading,    // within a request, before it can be served: the read limit
  kServing,    // its request served by the loop's own thread
  kAway,       // served by a thread that gave the loop away; it comes back through the inbox
  kIdle,       // waiting for the next request: the idle limit
  kLingering,  // done, its input dropped until the peer closes: the linger time
  kClosed,     // done; moving it here forgets it
};

// One connection of a loop, owned by the loop's table from its arrival to its end; epoll,
// the deadline lists and the inbox only point at it.
struct Conn {
  Conn(std::shared_ptr<Connections> conns, std::shared_ptr<ClientSocket> s)
      : conn(std::move(conns), std::move(s), true) {}
  Connection conn;
  Loop* loop = nullptr;  // the loop it belongs to
  // Written by the loop's owner of the moment, and by nobody while it is kAway.
  Phase phase = Phase::kArriving;
  // What it arrives as: a new connection within its first request, or one that a saturated
  // loop handed on while it waited for its next, on its idle limit.
  Phase arrives_as = Phase::kReading;
  // Since when a thread that gave the loop away serves it: its wait is the loop's load too.
  Clock::time_point away_since{};
  std::size_t slot = 0;  // in its loop's table
  // The peer ended its sending side: the end of stream may sit behind bytes already read, and
  // brings no edge of its own.
  bool peer_ended = false;
  Clock::time_point deadline;
  // In one deadline list.
  Conn* prev = nullptr;
  Conn* next = nullptr;
  struct DeadlineList* list = nullptr;
};

// Connections in deadline order. Every deadline of a list is its entry time plus one limit, so
// appending keeps the order: insert, remove and expiry cost the same for any number.
struct DeadlineList {
  Conn* head = nullptr;
  Conn* tail = nullptr;
  void Push(Conn* c) {
    c->list = this;
    c->prev = tail;
    c->next = nullptr;
    (tail ? tail->next : head) = c;
    tail = c;
  }
  // A connection that keeps the deadline it had on another loop goes in its place by it.
  void Insert(Conn* c) {
    Conn* after = tail;
    while (after && after->deadline > c->deadline) after = after->prev;
    c->list = this;
    c->prev = after;
    c->next = after ? after->next : head;
    (c->next ? c->next->prev : tail) = c;
    (after ? after->next : head) = c;
  }
  static void Remove(Conn* c) {
    DeadlineList* l = c->list;
    if (l == nullptr) return;
    (c->prev ? c->prev->next : l->head) = c->next;
    (c->next ? c->next->prev : l->tail) = c->prev;
    c->prev = c->next = nullptr;
    c->list = nullptr;
  }
};

// A connection a thread that was away gives back, with the phase its request left it in.
struct Handback {
  Conn* conn;
  Phase next;
};

struct Loop {
  Loop(LoopCore::Impl* c, std::shared_ptr<Connections> conns, int listen_fd)
      : core(c), acceptor(std::move(conns), listen_fd, SOCK_NONBLOCK) {}
  ~Loop() {
    if (epfd >= 0) ::close(epfd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  LoopCore::Impl* const core;
  int epfd = -1;
  int wake_fd = -1;
  epoll_event events[kMaxEvents];
  int next = 0;
  int count = 0;
  std::vector<std::unique_ptr<Conn>> table;  // every connection that arrived and has not ended
  DeadlineList reading;
  DeadlineList idle;
  DeadlineList lingering;
  Conn* current = nullptr;  // whose request the owner serves
  // The time of the round, read once when the wait ended: the deadlines that the round's
  // requests start run from it, and its expiry goes by it.
  Clock::time_point now;
  Acceptor acceptor;
  bool listening = false;
  Clock::time_point accept_resume{};

  std::mutex inbox_mu;
  // Set under inbox_mu with every post, before the wake: a round with nothing posted looks at
  // this alone and takes no lock.
  std::atomic<bool> posted{false};
  std::vector<std::unique_ptr<Conn>> arrivals;  // accepted by another loop
  std::vector<Handback> handbacks;
  // What the placement of connections reads of this loop (placement.hpp): written by its owner
  // once a window, `open` and `fresh` also by the loops that place connections on it.
  std::size_t index = 0;
  std::atomic<int> open{0};
  std::atomic<int> fresh{0};
  std::atomic<int> busy{0};
  std::atomic<int> ready{0};
  std::atomic<std::int64_t> asleep_since{0};  // 0 while it works
  // The owner's measure of the window: since when, how long it worked in it, and how long its
  // connections that came back in it were served away.
  Clock::time_point window_start{};
  Clock::duration worked{};
  Clock::duration away{};
  // The CPU time of the thread that ran the loop when the window started: a loop that works
  // while the machine gives it no core is not saturated, and others cannot take over for it.
  pthread_t window_thread{};
  std::chrono::nanoseconds window_cpu{};
  bool measured = false;  // a window ended since the last look at the balance
  // While saturated: how many more connections it hands to `shed_to` as they come back from
  // away, until the next window's measure.
  std::size_t shed = 0;
  Loop* shed_to = nullptr;

#ifndef NDEBUG
  // Since when the loop's thread runs a handler (0: it does not), and which, for the report of
  // a loop held up by a handler.
  std::atomic<std::int64_t> busy_since{0};
  RouteNote note;
#endif
};

// The phase a served request leaves its connection in.
Phase After(Connection::Next next) {
  switch (next) {
    case Connection::Next::kNext: return Phase::kReading;
    case Connection::Next::kIdle: return Phase::kIdle;
    case Connection::Next::kLinger: return Phase::kLingering;
    case Connection::Next::kClosed: break;
  }
  return Phase::kClosed;
}

// The debug watcher's view of a loop's thread: since when it serves a request, and which.
void NoteBusy([[maybe_unused]] Loop& l) {
#ifndef NDEBUG
  l.busy_since.store(Ticks(Clock::now()), std::memory_order_relaxed);
  tl_route_note = &l.note;
#endif
}

void NoteFree([[maybe_unused]] Loop& l) {
#ifndef NDEBUG
  l.busy_since.store(0, std::memory_order_relaxed);
  tl_route_note = nullptr;
#endif
}

}  // namespace

struct LoopCore::Impl : std::enable_shared_from_this<LoopCore::Impl> {
  std::shared_ptr<Connections> conns;
  int listen_fd = -1;
  std::mutex accept_mu;
  bool listen_closed = false;
  std::vector<std::unique_ptr<Loop>> loops;

  std::mutex mu;
  std::condition_variable spare_cv;
  std::condition_variable done_cv;
  std::vector<Loop*> orphaned;  // loops waiting for a thread
  std::size_t spare = 0;        // threads waiting for a loop
  std::size_t live = 0;         // threads of the core
  std::atomic<bool> stopping{false};

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
  }

  void Spawn(Loop* first);
  static void ThreadMain(std::shared_ptr<Impl> self, Loop* first);
  static void HandOff(void* arg);

  // The steps of a loop's round, in order; a step that returns false found that the loop went
  // to another thread, which goes on from there.
  void Run(Loop& l);
  bool ReadyEvents(Loop& l);
  bool Inbox(Loop& l);
  void Expire(Loop& l, Clock::time_point now);
  void AcceptAgain(Loop& l, Clock::time_point now);
  bool FlushLog(Loop& l);
  void Wait(Loop& l);

  void Balance(Loop& l);
  void HandOn(Loop& l, Conn& c, Loop& to);

  void Accept(Loop& l);
  void Assign(Loop* from, std::shared_ptr<ClientSocket> socket);
  std::vector<LoopLoad> Loads(Clock::time_point now) const;
  void Post(Loop& to, std::unique_ptr<Conn> c);
  Conn& Own(Loop& l, std::unique_ptr<Conn> c);
  std::unique_ptr<Conn> Release(Loop& l, Conn& c);
  void Register(Loop& l, Conn& c);
  bool Dispatch(Loop& l, Conn& c);
  void Serve(Loop& l, Conn& c);
  void Move(Loop& l, Conn& c, Phase to);
  void Forget(Loop& l, Conn& c);
  void Watch();
};

void LoopCore::Impl::Spawn(Loop* first) {
  ++live;
  std::thread(ThreadMain, shared_from_this(), first).detach();
}

void LoopCore::Impl::ThreadMain(std::shared_ptr<Impl> self, Loop* l) {
  for (;;) {
    if (l) {
      // A loop's request log lines go out together before it waits, written by the loop itself.
      log::SetBatching(true);
      self->Run(*l);
      log::SetBatching(false);
    }
    l = nullptr;
    std::unique_lock lock(self->mu);
    if (self->orphaned.empty() && !self->stopping && self->spare >= kMaxSpare) break;
    ++self->spare;
    self->spare_cv.wait_for(lock, kSpareIdle, [&] { return !self->orphaned.empty() || self->stopping; });
    --self->spare;
    if (self->orphaned.empty()) break;  // stopping, or not needed for a while
    l = self->orphaned.back();
    self->orphaned.pop_back();
  }
  std::lock_guard lock(self->mu);
  --self->live;
  self->done_cv.notify_all();
}

// Called by WillBlock on the thread that runs `arg`'s loop: another thread takes the loop,
// this one waits and finishes its request.
void LoopCore::Impl::HandOff(void* arg) {
  auto& l = *static_cast<Loop*>(arg);
  Impl& core = *l.core;
  Conn* away = l.current;
  {
    // Under the lock, which the next owner takes before it runs the loop.
    std::lock_guard lock(core.mu);
    core.orphaned.push_back(&l);
    if (core.orphaned.size() > core.spare) {
      try {
        core.Spawn(nullptr);
      } catch (const std::exception& e) {
        // No thread to take the loop: it waits with this one.
        log::Error("event loop hand-off failed", "err", e.what());
        --core.live;
        core.orphaned.pop_back();
        blocking::SetHandOff(&HandOff, &l);
        return;
      }
    } else {
      core.spare_cv.notify_one();
    }
    if (away) {
      away->away_since = Clock::now();
      core.Move(l, *away, Phase::kAway);
    }
    NoteFree(l);
  }
  // This thread is about to wait, the loop no longer its own: what it logged goes out now, and
  // what it logs later no longer waits for a loop's round; so do the answers its connection
  // held for the one it serves.
  log::SetBatching(false);
  if (away) away->conn.SendHeld();
}

// The one place a connection changes phase: it leaves its deadline list and joins the one of
// its new phase, with the limit that phase runs on. A connection that lingers or closes may be
// gone when this returns.
void LoopCore::Impl::Move(Loop& l, Conn& c, Phase to) {
  const ServerOptions& opt = conns->options;
  const Phase from = std::exchange(c.phase, to);
  DeadlineList::Remove(&c);
  if (l.current == &c) l.current = nullptr;
  switch (to) {
    case Phase::kArriving:
    case Phase::kAway:
      break;
    case Phase::kReading:
    case Phase::kServing:
      // A request's read limit runs from its first byte, the first request's from the accept.
      if (from != Phase::kArriving && from != Phase::kReading) c.deadline = l.now + opt.read_timeout;
      if (to == Phase::kReading) {
        l.reading.Push(&c);
      } else {
        l.current = &c;
      }
      break;
    case Phase::kIdle:
      c.conn.Shed();
      if (from == Phase::kArriving) {
        l.idle.Insert(&c);  // handed on by another loop: its idle limit runs on
      } else {
        c.deadline = l.now + opt.idle_timeout;
        l.idle.Push(&c);
      }
      break;
    case Phase::kLingering:
      // What input is there now brings no edge: the draining starts here.
      if (c.conn.DrainLinger()) return Forget(l, c);
      c.deadline = l.now + Connection::kLinger;
      l.lingering.Push(&c);
      break;
    case Phase::kClosed:
      Forget(l, c);
      break;
  }
}

Conn& LoopCore::Impl::Own(Loop& l, std::unique_ptr<Conn> c) {
  c->slot = l.table.size();
  l.table.push_back(std::move(c));
  return *l.table.back();
}

// Takes `c` out of the loop's table, for another loop or for its end.
std::unique_ptr<Conn> LoopCore::Impl::Release(Loop& l, Conn& c) {
  l.open.fetch_sub(1, std::memory_order_relaxed);
  DeadlineList::Remove(&c);
  const std::size_t slot = c.slot;
  std::swap(l.table[slot], l.table.back());
  l.table[slot]->slot = slot;
  std::unique_ptr<Conn> owned = std::move(l.table.back());
  l.table.pop_back();
  return owned;
}

void LoopCore::Impl::Forget(Loop& l, Conn& c) {
  const std::shared_ptr<ClientSocket> socket = c.conn.socket();
  Release(l, c).reset();  // closes the descriptor
  conns->Remove(socket);
}

// Edge-triggered, once for the connection's life: the loop reads until the socket is empty
// and hears again only when bytes arrive, with no call to re-arm after every request.
void LoopCore::Impl::Register(Loop& l, Conn& c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &c;
  if (::epoll_ctl(l.epfd, EPOLL_CTL_ADD, c.conn.socket()->fd(), &ev) == 0) return;
  log::Error("event loop: epoll_ctl failed", "err", SystemMessage(errno));
  Move(l, c, Phase::kClosed);
}

// `c`'s readiness, on the loop's thread with the hand-off armed; false once the loop went to
// another thread.
bool LoopCore::Impl::Dispatch(Loop& l, Conn& c) {
  switch (c.phase) {
    case Phase::kReading:
    case Phase::kIdle:
      break;
    case Phase::kLingering:
      if (c.conn.DrainLinger()) Move(l, c, Phase::kClosed);
      return true;
    default:
      return true;  // away: its thread reads what came when it gives it back
  }
  blocking::SetHandOff(&HandOff, &l);
  NoteBusy(l);
  Serve(l, c);
  if (!blocking::HandOffPending()) return false;  // the loop is another thread's now
  blocking::ClearHandOff();
  NoteFree(l);
  return true;
}

// Reads `c`'s input and serves every request that can be served without waiting for bytes.
// When the thread gave the loop away while serving, it hands `c` back to the loop and returns.
void LoopCore::Impl::Serve(Loop& l, Conn& c) {
  for (;;) {
    // An end of stream behind the bytes a read took brings no edge of its own: read once more.
    if (c.conn.Read() == Connection::Input::kWait &&
        (!c.peer_ended || c.conn.Read() == Connection::Input::kWait)) {
      // The first bytes of the next request: the read limit runs from here.
      if (c.phase == Phase::kIdle && c.conn.Buffered()) Move(l, c, Phase::kReading);
      return;
    }
    Move(l, c, Phase::kServing);
    const Phase next = After(c.conn.ServeOne(c.deadline));
    if (c.phase == Phase::kAway) {
      // The loop's owner sees to it from here.
      {
        std::lock_guard lock(l.inbox_mu);
        l.handbacks.push_back({&c, next});
        l.posted.store(true, std::memory_order_release);
      }
      l.Wake();
      return;
    }
    Move(l, c, next);
    if (next == Phase::kLingering || next == Phase::kClosed) return;
    // Bytes the request's own reads left in the socket have had their edge already, and so has
    // an end of stream: look once more. A pipelined request is buffered: serve it as if its
    // bytes had just arrived.
    if (next == Phase::kIdle && !c.conn.ReadSocket() && !c.peer_ended) return;
  }
}

void LoopCore::Impl::Accept(Loop& l) {
  std::lock_guard lock(accept_mu);
  if (listen_closed) return;
  for (int i = 0; i < kAcceptBatch; ++i) {
    auto [outcome, socket, err] = l.acceptor.Accept();
    if (outcome == Acceptor::Outcome::kEmpty) break;
    if (outcome != Acceptor::Outcome::kAccepted) {
      // This loop stops accepting for a while and goes on serving its connections.
      if (outcome == Acceptor::Outcome::kFailed) {
        log::Error("accept failed for good", "err", SystemMessage(err), "retry", l.acceptor.Delay());
      }
      ::epoll_ctl(l.epfd, EPOLL_CTL_DEL, listen_fd, nullptr);
      l.listening = false;
      l.accept_resume = Clock::now() + l.acceptor.Delay();
      return;
    }
    Assign(&l, std::move(socket));
  }
}

// Every loop as the placement sees it now.
std::vector<LoopLoad> LoopCore::Impl::Loads(Clock::time_point now) const {
  std::vector<LoopLoad> loads(loops.size());
  for (std::size_t i = 0; i < loops.size(); ++i) {
    const Loop& l = *loops[i];
    const std::int64_t asleep = l.asleep_since.load(std::memory_order_relaxed);
    const bool rested = asleep != 0 && now - Clock::time_point(Clock::duration(asleep)) > kWindow;
    loads[i] = {.awake = !rested && l.open.load(std::memory_order_relaxed) > 0,
                .open = l.open.load(std::memory_order_relaxed),
                .fresh = l.fresh.load(std::memory_order_relaxed),
                .busy = rested ? 0 : l.busy.load(std::memory_order_relaxed),
                .ready = rested ? 0 : l.ready.load(std::memory_order_relaxed)};
  }
  return loads;
}

// A new connection goes where placement.hpp's rule says, whichever loop the kernel woke to
// accept it. `from` is the loop that accepted it, which takes it at once when it is the one.
void LoopCore::Impl::Assign(Loop* from, std::shared_ptr<ClientSocket> socket) {
  auto c = std::make_unique<Conn>(conns, std::move(socket));
  c->deadline = c->conn.socket()->accepted() + conns->options.read_timeout;
  Loop* target = loops[Place(Loads(Clock::now()), from ? from->index : loops.size())].get();
  c->loop = target;
  target->open.fetch_add(1, std::memory_order_relaxed);
  target->fresh.fetch_add(1, std::memory_order_relaxed);
  if (target == from) {
    Conn& own = Own(*from, std::move(c));
    Move(*from, own, Phase::kReading);
    Register(*from, own);
    return;
  }
  Post(*target, std::move(c));
}

// Through `to`'s inbox; its owner registers it.
void LoopCore::Impl::Post(Loop& to, std::unique_ptr<Conn> c) {
  {
    std::lock_guard inbox_lock(to.inbox_mu);
    to.arrivals.push_back(std::move(c));
    to.posted.store(true, std::memory_order_release);
  }
  to.Wake();
}

// Once a window, a saturated loop hands connections that wait for their next request to a
// loop with room: those waiting now at once, and those served away as they come back. Only
// here and in the inbox, with every event of the last wait handled: epoll and the round point
// at none of them then, and a byte that comes meanwhile is reported by the new loop's epoll set
// as it joins it.
void LoopCore::Impl::Balance(Loop& l) {
  if (!std::exchange(l.measured, false)) return;
  std::size_t waiting = 0;
  for (Conn* c = l.idle.head; c; c = c->next) ++waiting;
  std::size_t away = 0;
  for (const auto& c : l.table) away += c->phase == Phase::kAway ? 1 : 0;
  const Shift shift = Rebalance(Loads(l.now), l.index, waiting + away);
  l.shed = shift.count;
  l.shed_to = shift.count > 0 ? loops[shift.to].get() : nullptr;
  while (l.shed > 0 && l.idle.head) {
    --l.shed;
    HandOn(l, *l.idle.head, *l.shed_to);
  }
}

// `c`, waiting for its next request on `l`, goes to `to` with its idle limit.
void LoopCore::Impl::HandOn(Loop& l, Conn& c, Loop& to) {
  ::epoll_ctl(l.epfd, EPOLL_CTL_DEL, c.conn.socket()->fd(), nullptr);
  Move(l, c, Phase::kArriving);
  std::unique_ptr<Conn> owned = Release(l, c);
  owned->loop = &to;
  owned->arrives_as = Phase::kIdle;
  to.open.fetch_add(1, std::memory_order_relaxed);
  to.fresh.fetch_add(1, std::memory_order_relaxed);
  Post(to, std::move(owned));
}

void LoopCore::Impl::Run(Loop& l) {
  l.now = Clock::now();
  for (;;) {
    if (!ReadyEvents(l)) return;
    if (stopping.load()) return;
    if (!Inbox(l)) return;
    Expire(l, l.now);
    AcceptAgain(l, l.now);
    Balance(l);
    if (!FlushLog(l)) return;
    Wait(l);
  }
}

// The round's log lines go out before the loop waits. A full stderr pipe hands the loop to
// another thread, as a handler's wait does.
bool LoopCore::Impl::FlushLog(Loop& l) {
  blocking::SetHandOff(&HandOff, &l);
  log::Flush();
  if (!blocking::HandOffPending()) return false;
  blocking::ClearHandOff();
  return true;
}

// What the last wait reported, in order; the next owner of a loop given away goes on with the
// rest.
bool LoopCore::Impl::ReadyEvents(Loop& l) {
  while (l.next < l.count) {
    const epoll_event ev = l.events[l.next++];
    if (ev.data.ptr == &kListenTag) {
      Accept(l);
    } else if (ev.data.ptr == &kWakeTag) {
      std::uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(l.wake_fd, &n, sizeof n);
    } else {
      auto& c = *static_cast<Conn*>(ev.data.ptr);
      if (ev.events & EPOLLRDHUP && c.phase != Phase::kAway) c.peer_ended = true;
      if (!Dispatch(l, c)) return false;
    }
  }
  return true;
}

// New connections from other loops, and connections that threads which were away give back.
bool LoopCore::Impl::Inbox(Loop& l) {
  if (!l.posted.load(std::memory_order_acquire)) return true;
  std::vector<std::unique_ptr<Conn>> arrivals;
  std::vector<Handback> back;
  {
    std::lock_guard lock(l.inbox_mu);
    arrivals.swap(l.arrivals);
    back.swap(l.handbacks);
    l.posted.store(false, std::memory_order_relaxed);
  }
  for (auto& arrival : arrivals) {
    Conn& c = Own(l, std::move(arrival));
    Move(l, c, c.arrives_as);
    Register(l, c);  // bytes already there are reported at once
  }
  for (std::size_t i = 0; i < back.size(); ++i) {
    Conn& c = *back[i].conn;
    l.away += l.now - c.away_since;
    Move(l, c, back[i].next);
    if (back[i].next == Phase::kIdle && l.shed > 0) {
      --l.shed;
      HandOn(l, c, *l.shed_to);
      continue;
    }
    if (back[i].next != Phase::kReading && back[i].next != Phase::kIdle) continue;
    if (!Dispatch(l, c)) {
      std::lock_guard lock(l.inbox_mu);
      l.handbacks.insert(l.handbacks.end(), back.begin() + static_cast<std::ptrdiff_t>(i) + 1, back.end());
      l.posted.store(true, std::memory_order_release);
      l.Wake();
      return false;
    }
  }
  return true;
}

// A limit passed: nobody to answer.
void LoopCore::Impl::Expire(Loop& l, Clock::time_point now) {
  for (DeadlineList* list : {&l.reading, &l.idle, &l.lingering}) {
    while (list->head && list->head->deadline <= now) Move(l, *list->head, Phase::kClosed);
  }
}

// A loop that stopped accepting after a failure joins the listening socket again once its
// back-off ended.
void LoopCore::Impl::AcceptAgain(Loop& l, Clock::time_point now) {
  if (l.listening) return;
  std::lock_guard lock(accept_mu);
  if (listen_closed) {
    l.accept_resume = Clock::time_point::max();
  } else if (now >= l.accept_resume) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &kListenTag;
    l.listening = ::epoll_ctl(l.epfd, EPOLL_CTL_ADD, listen_fd, &ev) == 0;
    if (!l.listening) l.accept_resume = now + kRelisten;
  }
}

// Until bytes arrive, the inbox is woken, or the first deadline or the back-off ends.
void LoopCore::Impl::Wait(Loop& l) {
  Clock::time_point wake = Clock::time_point::max();
  for (DeadlineList* list : {&l.reading, &l.idle, &l.lingering}) {
    if (list->head) wake = std::min(wake, list->head->deadline);
  }
  if (!l.listening) wake = std::min(wake, l.accept_resume);
  int timeout = -1;
  if (wake != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - l.now).count();
    timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
  }
  const Clock::time_point asleep = Clock::now();
  l.worked += asleep - l.now;
  l.asleep_since.store(Ticks(asleep), std::memory_order_relaxed);
  const int n = ::epoll_wait(l.epfd, l.events, kMaxEvents, timeout);
  l.now = Clock::now();
  l.asleep_since.store(0, std::memory_order_relaxed);
  l.next = 0;
  l.count = n > 0 ? n : 0;
  l.ready.store(l.count, std::memory_order_relaxed);
  // The share of the window it worked, and its connections were served away (one waiting for
  // a thread to take the loop over is not served meanwhile), for the placement of connections;
  // those placed in the window count from now on.
  if (const auto span = l.now - l.window_start; span >= kWindow) {
    const pthread_t self = ::pthread_self();
    const std::chrono::nanoseconds cpu = ThreadCPU();
    Clock::duration worked = l.worked;
    if (::pthread_equal(self, l.window_thread)) {
      worked = std::min<Clock::duration>(worked, std::chrono::duration_cast<Clock::duration>(cpu - l.window_cpu));
    }
    l.window_thread = self;
    l.window_cpu = cpu;
    l.busy.store(static_cast<int>(std::min<std::int64_t>((worked + l.away) * 1000 / span, 1000000)),
                 std::memory_order_relaxed);
    l.fresh.store(0, std::memory_order_relaxed);
    l.worked = {};
    l.away = {};
    l.window_start = l.now;
    l.measured = true;
  }
}

#ifndef NDEBUG
// Reports a loop whose thread has run one connection's work for longer than a moment without
// calling WillBlock: every other connection of that loop waits meanwhile.
void LoopCore::Impl::Watch() {
  std::vector<std::int64_t> reported(loops.size(), 0);
  std::unique_lock lock(mu);
  while (!done_cv.wait_for(lock, std::chrono::milliseconds(25), [&] { return stopping.load(); })) {
    lock.unlock();
    const auto now = Clock::now();
    for (std::size_t i = 0; i < loops.size(); ++i) {
      Loop& l = *loops[i];
      const std::int64_t since = l.busy_since.load(std::memory_order_relaxed);
      if (since == 0 || since == reported[i]) continue;
      const auto held = now - Clock::time_point(Clock::duration(since));
      if (held < kHeldUp) continue;
      reported[i] = since;
      std::string route;
      {
        std::lock_guard note_lock(l.note.mu);
        route = l.note.route;
      }
      log::Error("event loop held up by a handler that blocks outside a Blocking scope", "route", route,
                 "held", std::chrono::duration_cast<std::chrono::milliseconds>(held));
    }
    lock.lock();
  }
}
#else
void LoopCore::Impl::Watch() {}
#endif

std::pair<std::shared_ptr<LoopCore>, Error> LoopCore::Start(std::shared_ptr<Connections> conns, int listen_fd,
                                                            int loops) {
  auto impl = std::make_shared<Impl>();
  impl->conns = std::move(conns);
  impl->listen_fd = listen_fd;
  impl->listen_closed = listen_fd < 0;
  if (loops <= 0) loops = UsableCores();
  Regions::File();  // opened now: no descriptor appears while serving
  for (int i = 0; i < loops; ++i) {
    auto l = std::make_unique<Loop>(impl.get(), impl->conns, listen_fd);
    l->index = static_cast<std::size_t>(i);
    l->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    l->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (l->epfd < 0 || l->wake_fd < 0) return {nullptr, NewError("http: event loop: " + SystemMessage(errno))};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &kWakeTag;
    if (::epoll_ctl(l->epfd, EPOLL_CTL_ADD, l->wake_fd, &ev) != 0) {
      return {nullptr, NewError("http: event loop: " + SystemMessage(errno))};
    }
    if (listen_fd >= 0) {
      // EPOLLEXCLUSIVE: a new connection wakes one loop, not all of them.
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      ev.data.ptr = &kListenTag;
      if (::epoll_ctl(l->epfd, EPOLL_CTL_ADD, listen_fd, &ev) != 0) {
        return {nullptr, NewError("http: event loop: " + SystemMessage(errno))};
      }
      l->listening = true;
    }
    impl->loops.push_back(std::move(l));
  }
  try {
    std::lock_guard lock(impl->mu);
    for (auto& l : impl->loops) impl->Spawn(l.get());
#ifndef NDEBUG
    ++impl->live;
    std::thread([self = impl] {
      self->Watch();
      std::lock_guard done(self->mu);
      --self->live;
      self->done_cv.notify_all();
    }).detach();
#endif
  } catch (const std::exception& e) {
    auto core = std::shared_ptr<LoopCore>(new LoopCore(impl));
    core->StopAccepting(false);
    core->Stop();
    return {nullptr, NewError(std::string("http: event loop thread: ") + e.what())};
  }
  return {std::shared_ptr<LoopCore>(new LoopCore(std::move(impl))), {}};
}

LoopCore::~LoopCore() = default;

void LoopCore::Adopt(std::shared_ptr<ClientSocket> socket) { impl_->Assign(nullptr, std::move(socket)); }

void LoopCore::StopAccepting(bool shared) {
  Impl& im = *impl_;
  std::lock_guard lock(im.accept_mu);
  if (im.listen_closed) return;
  im.listen_closed = true;
  // Closing leaves the epoll sets only with the socket's last descriptor; one passed by the
  // service manager has another there, and would wake the loops for ever.
  for (auto& l : im.loops) ::epoll_ctl(l->epfd, EPOLL_CTL_DEL, im.listen_fd, nullptr);
  if (!shared && !im.loops.empty()) {
    // The close resets what the queue holds: every connection that reached the socket is
    // accepted and served first, its answer with "Connection: close" while the server drains.
    // The loops that accepted slowly under load leave the most there.
    RefuseNewHandshakes(im.listen_fd);
    for (;;) {
      auto [outcome, socket, err] = im.loops.front()->acceptor.Accept();
      if (outcome != Acceptor::Outcome::kAccepted) break;
      im.Assign(nullptr, std::move(socket));
    }
  }
  ::close(im.listen_fd);
  im.listen_fd = -1;
}

void LoopCore::Stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    im.stopping.store(true);
  }
  im.spare_cv.notify_all();
  im.done_cv.notify_all();
  for (auto& l : im.loops) l->Wake();
  std::unique_lock lock(im.mu);
  im.done_cv.wait(lock, [&] { return im.live == 0; });
  lock.unlock();
  // Whatever a loop still held (connections cut at a limit the loop had no time to see).
  for (auto& l : im.loops) {
    while (!l->table.empty()) im.Forget(*l, *l->table.back());
    for (auto& c : l->arrivals) {
      const std::shared_ptr<ClientSocket> socket = c->conn.socket();
      c.reset();  // closes the descriptor
      im.conns->Remove(socket);
    }
    l->arrivals.clear();
  }
}

}  // namespace platform::http
