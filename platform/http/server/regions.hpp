#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Answers whose body stays the same bytes for the process's life, held with their head in the
// process's memory file and sent from its pages by one sendfile: the kernel then takes the
// pages into the socket instead of allocating, zeroing and filling new ones. Each thread keeps
// its own ranges of the file, so that no lock is shared and a range is only rewritten by the
// thread that sends from it. Private to the server's files.
namespace platform::http {

class Regions {
 public:
  // Bodies shorter than this go by the gathered send: below it the copy costs no more.
  static constexpr std::size_t kMinBody = 8 * 1024;
  // The most a thread holds in its memory file; the least recently sent answer makes room.
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

  // The process's memory file, made on the first call (the event loops make it as they start,
  // so that serving opens no descriptor later); -1 when the system gives none.
  static int File();
  // The calling thread's, made on first use; null without the memory file, or when SIGPIPE is
  // not ignored (sendfile has no MSG_NOSIGNAL: a client that left would end the process).
  static Regions* ForThread();

  // Ranges of `fd` taken as needed and given back at the end.
  explicit Regions(int fd) : fd_(fd) {}
  ~Regions();
  Regions(const Regions&) = delete;
  Regions& operator=(const Regions&) = delete;

  // Sends head and then body, the bytes `identity` names (see ResponseWriter::WriteImmutable),
  // as far as the socket takes them without waiting. Returns the bytes sent (0 when the socket
  // would block or the answer cannot be held) and sets `err` to the errno of a failure.
  std::size_t Send(int socket, std::string_view head, std::string_view body, std::uint64_t identity, int& err);

  // What the memory file holds now, for tests and accounting.
  std::size_t HeldBytes() const { return held_; }

 private:
  struct Slot {
    std::uint64_t identity = 0;  // 0: free
    std::size_t body_size = 0;
    std::string head;
    off_t at = 0;
    std::size_t capacity = 0;  // whole pages from `at`
    std::uint64_t used = 0;    // when it was last sent, for the eviction
  };
  // The slot that holds exactly head and body, written now when none does; null when it cannot.
  Slot* Find(std::string_view head, std::string_view body, std::uint64_t identity);
  void Free(Slot& slot);

  const int fd_;
  std::vector<Slot> slots_;
  std::size_t held_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace platform::http
