#include "platform/http/server/regions.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>

namespace platform::http {

namespace {

// Room for a head that grows by a few bytes (a longer date, another field) in the same slot.
constexpr std::size_t kHeadRoom = 256;

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

bool WriteAt(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

}  // namespace

int Regions::File() {
  static const int fd = ::memfd_create("answers", MFD_CLOEXEC);
  return fd;
}

Regions* Regions::ForThread() {
  thread_local const std::unique_ptr<Regions> regions = []() -> std::unique_ptr<Regions> {
    struct sigaction pipe {};
    if (::sigaction(SIGPIPE, nullptr, &pipe) != 0 || pipe.sa_handler != SIG_IGN) return nullptr;
    if (File() < 0) return nullptr;
    return std::make_unique<Regions>(File());
  }();
  return regions.get();
}

Regions::~Regions() {
  for (Slot& s : slots_) {
    if (s.identity != 0) Free(s);
  }
}

void Regions::Free(Slot& slot) {
  // The pages leave the file; those a socket still holds keep their bytes until it sent them.
  ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, slot.at, static_cast<off_t>(slot.capacity));
  if (slot.identity != 0) held_ -= slot.capacity;
  slot.identity = 0;
  slot.head.clear();
}

Regions::Slot* Regions::Find(std::string_view head, std::string_view body, std::uint64_t identity) {
  ++clock_;
  Slot* same_body = nullptr;  // the older of this body's slots
  int of_body = 0;
  for (Slot& s : slots_) {
    if (s.identity != identity || s.body_size != body.size()) continue;
    if (s.head == head) {
      s.used = clock_;
      return &s;
    }
    ++of_body;
    if (same_body == nullptr || s.used < same_body->used) same_body = &s;
  }
  const std::size_t need = head.size() + body.size();
  const std::size_t page = PageSize();
  const std::size_t capacity = (need + kHeadRoom + page - 1) / page * page;
  if (capacity > kMaxBytes) return nullptr;

  // A body keeps two heads (a new second's next to the last one's, or a closing answer's);
  // the older gives its room to a third.
  Slot* slot = of_body >= 2 && same_body->capacity >= need ? same_body : nullptr;
  if (slot != nullptr) {
    Free(*slot);
  } else {
    if (of_body >= 2) Free(*same_body);
    while (held_ + capacity > kMaxBytes) {
      Slot* oldest = nullptr;
      for (Slot& s : slots_) {
        if (s.identity != 0 && (oldest == nullptr || s.used < oldest->used)) oldest = &s;
      }
      Free(*oldest);
    }
    for (Slot& s : slots_) {
      if (s.identity == 0 && s.capacity >= need && (slot == nullptr || s.capacity < slot->capacity)) slot = &s;
    }
    if (slot == nullptr) {
      // Offsets of the file are not used twice by two threads: each takes fresh ones here.
      static std::atomic<off_t> end{0};
      slot = &slots_.emplace_back();
      slot->at = end.fetch_add(static_cast<off_t>(capacity));
      slot->capacity = capacity;
    }
  }
  // Written only into a range that holds no page: a page written in place would change the
  // bytes of answers that sockets still hold.
  if (!WriteAt(fd_, head, slot->at) || !WriteAt(fd_, body, slot->at + static_cast<off_t>(head.size()))) {
    Free(*slot);
    return nullptr;
  }
  slot->identity = identity;
  slot->body_size = body.size();
  slot->head.assign(head);
  slot->used = clock_;
  held_ += slot->capacity;
  return slot;
}

std::size_t Regions::Send(int socket, std::string_view head, std::string_view body, std::uint64_t identity,
                          int& err) {
  err = 0;
  if (identity == 0) return 0;
  const Slot* slot = Find(head, body, identity);
  if (slot == nullptr) return 0;
  off_t from = slot->at;
  const ssize_t n = ::sendfile(socket, fd_, &from, head.size() + body.size());
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) err = errno;
  return 0;
}

}  // namespace platform::http
