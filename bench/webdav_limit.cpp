// The content server's own cost of one page: the WebDAV requests that the site makes for it,
// through the site's own client, from N threads at once, each request after the other.
//
//   bench_webdav_limit ORIGIN home|page|revalidate UID THREADS SECONDS
//
// The password comes from TEST_PW and the extra CA file from CONTENT_CA_FILE, as for the site.
// "home" is one listing of the collection, then per folder one listing and one read of its
// content file; "page" is one listing of the folder UID and one read; "revalidate" is one
// conditional read of the file UID (a path) with its current tag, answered 304, as the image
// service makes before it uses a cached image. Prints one JSON object.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/webdav/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace webdav = platform::webdav;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The content file of a folder listing for the default language: "index.md".
const webdav::FileInfo* contentFile(const std::vector<webdav::FileInfo>& entries) {
  for (const auto& e : entries) {
    if (!e.dir && e.name == "index.md") return &e;
  }
  return nullptr;
}

bool readFolder(webdav::Client& c, const std::string& uid) {
  auto [entries, err] = c.ReadDir("/" + uid + "/");
  if (err) return false;
  const webdav::FileInfo* md = contentFile(entries);
  if (md == nullptr) return false;
  auto [text, rerr] = c.Read(md->path);
  return !rerr && !text.empty();
}

bool home(webdav::Client& c) {
  auto [entries, err] = c.ReadDir("/");
  if (err) return false;
  bool ok = true;
  for (const auto& e : entries) {
    if (e.name.empty() || e.name.front() == '.' || e.name.front() == '_') continue;
    ok = readFolder(c, e.name) && ok;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ORIGIN home|page|revalidate UID THREADS SECONDS\n", argv[0]);
    return 2;
  }
  const std::string origin = argv[1];
  const std::string mode = argv[2];
  const std::string uid = argv[3];
  const int threads = std::max(1, std::atoi(argv[4]));
  const double seconds = std::atof(argv[5]);

  webdav::ClientOptions options;
  options.ca_file = env("CONTENT_CA_FILE");
  auto client = webdav::Client::New(origin + "/remote.php/dav/files/test/website", "test", env("TEST_PW"), options);
  if (platform::Error err = client->Connect()) {
    std::fprintf(stderr, "connect: %s\n", err.Text().c_str());
    return 1;
  }
  std::string etag;
  if (mode == "revalidate") etag = client->ReadIfNoneMatch(uid, "").first.etag;
  auto one = [&]() {
    if (mode == "revalidate") {
      auto [c, err] = client->ReadIfNoneMatch(uid, etag);
      return !err && c.not_modified;
    }
    return mode == "home" ? home(*client) : readFolder(*client, uid);
  };
  if (!one()) {
    std::fprintf(stderr, "the first page failed\n");
    return 1;
  }

  // Like a load generator's connections: every thread runs pages back to back; the first
  // half second warms the connections and is not counted.
  std::atomic<bool> counting{false}, stop{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::vector<long> errors(static_cast<std::size_t>(threads), 0);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      auto& lat = latencies[static_cast<std::size_t>(i)];
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        const bool ok = one();
        const auto t1 = Clock::now();
        if (!counting.load(std::memory_order_relaxed)) continue;
        if (!ok) ++errors[static_cast<std::size_t>(i)];
        lat.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  counting = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : pool) t.join();

  std::vector<double> all;
  long errs = 0;
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    errs += errors[i];
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) {
    if (all.empty()) return 0.0;
    return all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))];
  };
  std::printf("{\"pages_per_s\": %.1f, \"pages\": %zu, \"errors\": %ld, \"p50_ms\": %.3f, \"p99_ms\": %.3f}\n",
              static_cast<double>(all.size()) / elapsed, all.size(), errs, pct(0.50), pct(0.99));
  return errs == 0 ? 0 : 1;
}
