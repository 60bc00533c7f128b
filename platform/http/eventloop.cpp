#include "platform/http/eventloop.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/blocking/blocking.hpp"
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
#ifndef NDEBUG
constexpr std::chrono::milliseconds kHeldUp{100};
std::int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
#endif

std::string SystemMessage(int err) { return std::system_category().message(err); }

// The cores this process may run on (a CPU set or container limit can be smaller than the
// machine).
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

bool IsTemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Tags of the loop's own descriptors in its epoll set.
char kListenTag;
char kWakeTag;

struct Loop;

// One connection of a loop. The loop's owner holds it while it waits for bytes; a thread that
// blocked while serving it holds it until it gives it back through the loop's inbox.
struct Conn {
  Conn(std::shared_ptr<Connections> conns, std::shared_ptr<ConnState> s)
      : state(s), conn(std::move(conns), std::move(s)) {}
  std::shared_ptr<ConnState> state;
  LoopConnection conn;
  Loop* loop = nullptr;    // the loop it belongs to
  bool fresh = false;      // accepted by another loop, not yet in this one's epoll set
  bool idle = false;       // between requests, as opposed to within one
  // Served its last request; once the loop has it back, it either went or lingers.
  bool done = false;
  // Held by a thread that gave the loop away: the loop ignores its readiness until it is back.
  // Written only by the loop's owner of the moment.
  bool away = false;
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
  static void Remove(Conn* c) {
    DeadlineList* l = c->list;
    if (l == nullptr) return;
    (c->prev ? c->prev->next : l->head) = c->next;
    (c->next ? c->next->prev : l->tail) = c->prev;
    c->prev = c->next = nullptr;
    c->list = nullptr;
  }
};

struct Loop {
  LoopCore::Impl* core = nullptr;
  int epfd = -1;
  int wake_fd = -1;
  epoll_event events[kMaxEvents];
  int next = 0;
  int count = 0;
  DeadlineList reading;    // within a request: the read limit
  DeadlineList idle;       // waiting for the next request: the idle limit
  DeadlineList lingering;  // done, draining: the linger time
  Conn* current = nullptr;  // whose request the owner serves
  bool listening = false;
  Clock::time_point accept_resume{};
  std::chrono::milliseconds accept_delay{0};

  std::mutex inbox_mu;
  // Connections given back by threads that blocked, and new ones another loop accepted.
  std::vector<Conn*> inbox;
  std::atomic<int> open{0};  // connections of this loop, for the accepting loop's choice

  // Since when the loop's thread runs a handler (0: it does not), for the held-up report.
  std::atomic<std::int64_t> busy_since{0};
  RouteNote note;

  ~Loop() {
    if (epfd >= 0) ::close(epfd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
};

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
  void Run(Loop& l);
  bool Dispatch(Loop& l, Conn* c);
  void Input(Loop& l, Conn* c);
  void End(Loop& l, Conn* c);
  bool Register(Loop& l, Conn* c);
  void Accept(Loop& l);
  void Forget(Conn* c);
  void Watch();
};

void LoopCore::Impl::Spawn(Loop* first) {
  ++live;
  std::thread(ThreadMain, shared_from_this(), first).detach();
}

void LoopCore::Impl::ThreadMain(std::shared_ptr<Impl> self, Loop* l) {
  for (;;) {
    if (l) self->Run(*l);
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

// Called from a Blocking scope on the thread that runs `arg`'s loop: another thread takes the
// loop, this one waits and finishes its request.
void LoopCore::Impl::HandOff(void* arg) {
  auto& l = *static_cast<Loop*>(arg);
  Impl& core = *l.core;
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
  if (l.current) l.current->away = true;
  l.current = nullptr;
  l.busy_since.store(0, std::memory_order_relaxed);
  tl_route_note = nullptr;
}

void LoopCore::Impl::Forget(Conn* c) {
  c->loop->open.fetch_sub(1, std::memory_order_relaxed);
  std::shared_ptr<ConnState> state = c->state;
  delete c;  // closes the descriptor
  std::lock_guard lock(conns->mu);
  conns->open.erase(state);
  if (conns->open.empty()) conns->drained.notify_all();
}

// Edge-triggered, once for the connection's life: the loop reads until the socket is empty
// and hears again only when bytes arrive, with no call to re-arm after every request.
bool LoopCore::Impl::Register(Loop& l, Conn* c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = c;
  if (::epoll_ctl(l.epfd, EPOLL_CTL_ADD, c->state->fd(), &ev) == 0) return true;
  log::Error("event loop: epoll_ctl failed", "err", SystemMessage(errno));
  DeadlineList::Remove(c);
  Forget(c);
  return false;
}

// A connection that served its last request closes, or lingers first; what input is there
// now brings no edge, so the draining starts here.
void LoopCore::Impl::End(Loop& l, Conn* c) {
  if (!c->conn.Lingering() || c->conn.DrainLinger()) return Forget(c);
  c->deadline = Clock::now() + LoopConnection::kLinger;
  l.lingering.Push(c);
}

// Runs `c`'s input on the loop's thread with the hand-off armed; false once the loop went to
// another thread.
bool LoopCore::Impl::Dispatch(Loop& l, Conn* c) {
  if (c->away) return true;  // its thread reads what came when it gives it back
  if (c->done) {  // lingering: a done connection that the loop holds is one
    if (c->conn.DrainLinger()) {
      DeadlineList::Remove(c);
      Forget(c);
    }
    return true;
  }
  blocking::SetHandOff(&HandOff, &l);
  tl_route_note = &l.note;
#ifndef NDEBUG
  l.busy_since.store(Ticks(Clock::now()), std::memory_order_relaxed);
#endif
  Input(l, c);
  if (!blocking::HandOffPending()) return false;  // the loop is another thread's now
  blocking::ClearHandOff();
  tl_route_note = nullptr;
  l.busy_since.store(0, std::memory_order_relaxed);
  return true;
}

void LoopCore::Impl::Input(Loop& l, Conn* c) {
  const ServerOptions& opt = conns->options;
  for (;;) {
    if (c->conn.Read() == LoopConnection::Input::kWait) {
      if (c->idle && c->conn.Buffered()) {
        // The first bytes of the next request: the read limit runs from here.
        DeadlineList::Remove(c);
        c->idle = false;
        c->deadline = Clock::now() + opt.read_timeout;
        l.reading.Push(c);
      }
      return;
    }
    DeadlineList::Remove(c);
    if (c->idle) c->deadline = Clock::now() + opt.read_timeout;
    c->idle = false;
    l.current = c;
    const bool open = c->conn.Serve(c->deadline);
    // Whether this thread still runs the loop, or blocked and gave it away meanwhile.
    const bool owner = blocking::HandOffPending();
    if (owner) l.current = nullptr;
    if (open) {
      c->idle = !c->conn.Buffered();
      if (c->idle) c->conn.Shed();
      c->deadline = Clock::now() + (c->idle ? opt.idle_timeout : opt.read_timeout);
    }
    c->done = !open;
    if (!owner) {
      // The connection goes back to its loop, whose owner sees to it from here.
      {
        std::lock_guard lock(l.inbox_mu);
        l.inbox.push_back(c);
      }
      l.Wake();
      return;
    }
    if (c->done) return End(l, c);
    (c->idle ? l.idle : l.reading).Push(c);
    // Bytes the request's own reads left in the socket have had their edge already: look once
    // more. A pipelined request is buffered: serve it as if its bytes had just arrived.
    if (c->idle && !c->conn.ReadSocket()) return;
  }
}

void LoopCore::Impl::Accept(Loop& l) {
  std::lock_guard lock(accept_mu);
  if (listen_closed) return;
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Out of descriptors or memory: this loop stops accepting for a while and goes on
      // serving its connections.
      l.accept_delay = l.accept_delay.count() == 0 ? std::chrono::milliseconds(5)
                                                   : std::min(l.accept_delay * 2, std::chrono::milliseconds(1000));
      log::Error(IsTemporaryAcceptError(err) ? "accept failed" : "accept failed for good", "err",
                 SystemMessage(err), "retry", l.accept_delay);
      ::epoll_ctl(l.epfd, EPOLL_CTL_DEL, listen_fd, nullptr);
      l.listening = false;
      l.accept_resume = Clock::now() + l.accept_delay;
      return;
    }
    l.accept_delay = std::chrono::milliseconds(0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly off TCP
    auto state = std::make_shared<ConnState>(fd);
    {
      std::lock_guard conns_lock(conns->mu);
      conns->open.insert(state);
    }
    auto* c = new Conn(conns, std::move(state));
    c->deadline = c->state->accepted() + conns->options.read_timeout;
    // The loop with the fewest connections takes it: whichever loop the kernel woke, the
    // connections spread evenly, and no loop saturates while others wait.
    Loop* target = &l;
    int least = l.open.load(std::memory_order_relaxed);
    for (const auto& other : loops) {
      const int n = other->open.load(std::memory_order_relaxed);
      if (n < least) {
        least = n;
        target = other.get();
      }
    }
    c->loop = target;
    target->open.fetch_add(1, std::memory_order_relaxed);
    if (target == &l) {
      l.reading.Push(c);
      Register(l, c);
      continue;
    }
    c->fresh = true;
    {
      std::lock_guard inbox_lock(target->inbox_mu);
      target->inbox.push_back(c);
    }
    target->Wake();
  }
}

void LoopCore::Impl::Run(Loop& l) {
  for (;;) {
    if (l.next < l.count) {
      const epoll_event ev = l.events[l.next++];
      if (ev.data.ptr == &kListenTag) {
        Accept(l);
      } else if (ev.data.ptr == &kWakeTag) {
        std::uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(l.wake_fd, &n, sizeof n);
      } else if (!Dispatch(l, static_cast<Conn*>(ev.data.ptr))) {
        return;
      }
      continue;
    }
    if (stopping.load()) return;
    std::vector<Conn*> back;
    {
      std::lock_guard lock(l.inbox_mu);
      back.swap(l.inbox);
    }
    for (std::size_t i = 0; i < back.size(); ++i) {
      Conn* c = back[i];
      if (c->fresh) {
        c->fresh = false;
        l.reading.Push(c);
        Register(l, c);  // bytes already there are reported at once
        continue;
      }
      c->away = false;
      if (c->done) {
        End(l, c);
        continue;
      }
      (c->idle ? l.idle : l.reading).Push(c);
      if (!Dispatch(l, c)) {
        std::lock_guard lock(l.inbox_mu);
        l.inbox.insert(l.inbox.end(), back.begin() + static_cast<std::ptrdiff_t>(i) + 1, back.end());
        l.Wake();
        return;
      }
    }
    const auto now = Clock::now();
    for (DeadlineList* list : {&l.reading, &l.idle, &l.lingering}) {
      while (list->head && list->head->deadline <= now) {
        Conn* c = list->head;
        DeadlineList::Remove(c);
        Forget(c);  // a limit passed: nobody to answer
      }
    }
    if (!l.listening) {
      std::lock_guard lock(accept_mu);
      if (listen_closed) {
        l.accept_resume = Clock::time_point::max();
      } else if (now >= l.accept_resume) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.ptr = &kListenTag;
        l.listening = ::epoll_ctl(l.epfd, EPOLL_CTL_ADD, listen_fd, &ev) == 0;
        if (!l.listening) l.accept_resume = now + std::chrono::milliseconds(100);
      }
    }
    Clock::time_point wake = Clock::time_point::max();
    for (DeadlineList* list : {&l.reading, &l.idle, &l.lingering}) {
      if (list->head) wake = std::min(wake, list->head->deadline);
    }
    if (!l.listening) wake = std::min(wake, l.accept_resume);
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    const int n = ::epoll_wait(l.epfd, l.events, kMaxEvents, timeout);
    l.next = 0;
    l.count = n > 0 ? n : 0;
  }
}

#ifndef NDEBUG
// Reports a loop whose thread has run one connection's work for longer than a moment without a
// Blocking scope: every other connection of that loop waits meanwhile.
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
  if (loops <= 0) loops = UsableCores();
  for (int i = 0; i < loops; ++i) {
    auto l = std::make_unique<Loop>();
    l->core = impl.get();
    l->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    l->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (l->epfd < 0 || l->wake_fd < 0) return {nullptr, NewError("http: event loop: " + SystemMessage(errno))};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &kWakeTag;
    if (::epoll_ctl(l->epfd, EPOLL_CTL_ADD, l->wake_fd, &ev) != 0) {
      return {nullptr, NewError("http: event loop: " + SystemMessage(errno))};
    }
    // EPOLLEXCLUSIVE: a new connection wakes one loop, not all of them.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &kListenTag;
    if (::epoll_ctl(l->epfd, EPOLL_CTL_ADD, listen_fd, &ev) != 0) {
      return {nullptr, NewError("http: event loop: " + SystemMessage(errno))};
    }
    l->listening = true;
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
    core->StopAccepting();
    core->Stop();
    return {nullptr, NewError(std::string("http: event loop thread: ") + e.what())};
  }
  return {std::shared_ptr<LoopCore>(new LoopCore(std::move(impl))), {}};
}

LoopCore::~LoopCore() = default;

void LoopCore::StopAccepting() {
  std::lock_guard lock(impl_->accept_mu);
  if (impl_->listen_closed) return;
  impl_->listen_closed = true;
  ::close(impl_->listen_fd);  // leaves every epoll set with it
  impl_->listen_fd = -1;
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
  // Whatever a loop still held (connections cut at a limit the loop had no time to see).
  for (auto& l : im.loops) {
    for (DeadlineList* list : {&l->reading, &l->idle, &l->lingering}) {
      while (Conn* c = list->head) {
        DeadlineList::Remove(c);
        lock.unlock();
        im.Forget(c);
        lock.lock();
      }
    }
    for (Conn* c : l->inbox) {
      lock.unlock();
      im.Forget(c);
      lock.lock();
    }
    l->inbox.clear();
  }
}

}  // namespace platform::http
