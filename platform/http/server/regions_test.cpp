#include "platform/http/server/regions.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"

namespace platform::http {
namespace {

// A connected loopback TCP pair: the kernel takes the sent pages into its socket as it would
// for a client.
struct Pair {
  int send = -1;
  int receive = -1;
  Pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    send = ::socket(AF_INET, SOCK_STREAM, 0);
    // Room for a whole answer that nobody reads yet.
    const int room = 1 << 20;
    ::setsockopt(send, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    EXPECT_EQ(::connect(send, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    receive = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~Pair() {
    ::close(send);
    ::close(receive);
  }
  std::string Read(std::size_t n) const {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      const ssize_t r = ::read(receive, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
};

// Sends head and body through the regions, the part the socket did not take by plain writes.
void SendWhole(Regions& regions, const Pair& p, const std::string& head, const std::string& body,
               std::uint64_t identity = 0) {
  int err = 0;
  if (identity == 0) identity = reinterpret_cast<std::uintptr_t>(body.data());
  const std::size_t sent = regions.Send(p.send, head, body, identity, err);
  ASSERT_EQ(err, 0);
  EXPECT_GT(sent, 0u);
  const std::string whole = head + body;
  for (std::size_t at = sent; at < whole.size();) {
    const ssize_t n = ::write(p.send, whole.data() + at, whole.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
}

std::string Pattern(std::size_t size, int seed) {
  std::string s;
  for (int i = seed; s.size() < size; ++i) s += std::to_string(i) + ",";
  s.resize(size);
  return s;
}

TEST(Regions, AnswersStillInFlightKeepTheirBytesWhenTheirRegionIsWrittenAnew) {
  ASSERT_GE(Regions::File(), 0);
  Regions own(Regions::File());
  Regions* regions = &own;
  static const std::string body = Pattern(48 * 1024, 7);
  // Three heads of one body: the third takes the room of the first while the first answer
  // still waits unread in its socket.
  const std::string heads[] = {"HTTP/1.1 200 OK\r\nX-Round: 1\r\n\r\n", "HTTP/1.1 200 OK\r\nX-Round: 2\r\n\r\n",
                               "HTTP/1.1 200 OK\r\nX-Round: 3\r\n\r\n"};
  std::vector<std::unique_ptr<Pair>> pairs;
  for (const std::string& head : heads) {
    pairs.push_back(std::make_unique<Pair>());
    SendWhole(*regions, *pairs.back(), head, body);
  }
  for (std::size_t i = 0; i < std::size(heads); ++i) {
    SCOPED_TRACE(i);
    const std::string got = pairs[i]->Read(heads[i].size() + body.size());
    EXPECT_EQ(got.substr(0, heads[i].size()), heads[i]);
    EXPECT_TRUE(got.substr(heads[i].size()) == body);
  }
  // One body holds two heads' regions, no more.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_LE(regions->HeldBytes(), 2 * ((heads[0].size() + body.size() + 256 + page - 1) / page * page));
}

// A cache's answer lives less than the process: when its bytes are freed and others take
// their place under the same head, the new identity sends the new bytes, not the held ones.
TEST(Regions, NewBytesAtTheSameAddressGoOutUnderTheirOwnIdentity) {
  ASSERT_GE(Regions::File(), 0);
  Regions own(Regions::File());
  std::string body = Pattern(32 * 1024, 1);
  const std::string head = "HTTP/1.1 200 OK\r\nETag: \"same\"\r\n\r\n";
  const std::string first = body;
  Pair a;
  SendWhole(own, a, head, body, platform::http::NewImmutableIdentity());
  body.replace(0, body.size(), Pattern(body.size(), 2));  // same address, same size
  Pair b;
  SendWhole(own, b, head, body, platform::http::NewImmutableIdentity());
  EXPECT_TRUE(a.Read(head.size() + first.size()) == head + first);
  EXPECT_TRUE(b.Read(head.size() + body.size()) == head + body);
}

TEST(Regions, ManyBodiesStayWithinTheBoundAndEachGoesOutIntact) {
  ASSERT_GE(Regions::File(), 0);
  Regions own(Regions::File());
  Regions* regions = &own;
  static const std::vector<std::string> bodies = [] {
    std::vector<std::string> b;
    for (int i = 0; i < 12; ++i) b.push_back(Pattern(700 * 1024, i * 1000));
    return b;
  }();
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    for (const std::string& body : bodies) {
      Pair p;
      std::string got;
      std::thread reader([&] { got = p.Read(head.size() + body.size()); });
      SendWhole(*regions, p, head, body);
      reader.join();
      EXPECT_TRUE(got == head + body);
      EXPECT_LE(regions->HeldBytes(), Regions::kMaxBytes);
    }
  }
  // A body larger than the bound is not held: nothing goes out from the regions.
  static const std::string huge = Pattern(Regions::kMaxBytes + 1, 3);
  Pair p;
  int err = 0;
  EXPECT_EQ(regions->Send(p.send, head, huge, reinterpret_cast<std::uintptr_t>(huge.data()), err), 0u);
  EXPECT_EQ(err, 0);
}

}  // namespace
}  // namespace platform::http
