#include "platform/purge/purge.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace platform::purge {

using TimePoint = std::chrono::steady_clock::time_point;

namespace {

// While a cache fails, its Warn line is repeated at most this often.
constexpr std::chrono::seconds kWarnEvery{60};

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

Error Perform(CURL* h, const std::string& url, std::chrono::milliseconds timeout) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PURGE");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return NewError("purge " + url + ": " + curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return {};
  const int code = static_cast<int>(status);
  return NewError("purge " + url + ": " + std::to_string(code) + " " + std::string(text::StatusText(code)), code);
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One connection kept per cache, used by the one thread that steps.
class Connections {
 public:
  ~Connections() {
    for (auto& [base, h] : handles_) curl_easy_cleanup(h);
  }
  Error Send(std::string_view base, std::string_view path, std::chrono::milliseconds timeout) {
    auto it = handles_.find(base);
    if (it == handles_.end()) {
      GlobalInit();
      it = handles_.emplace(std::string(base), curl_easy_init()).first;
    }
    if (it->second == nullptr) return NewError("purge: no libcurl handle");
    return Perform(it->second, std::string(base) + std::string(path), timeout);
  }

 private:
  std::map<std::string, CURL*, std::less<>> handles_;
};

// RFC 9110 15.5: a 4xx says the request itself is refused; sending it again changes nothing.
bool Refused(const Error& err) { return err.Code() >= 400 && err.Code() < 500; }

}  // namespace

struct Purger::Impl {
  struct Job {
    std::size_t base;
    std::string path;
    int attempt;  // sends so far
    TimePoint due;
  };
  // A cache's health as the stepping thread saw it.
  struct Health {
    bool failing = false;
    TimePoint since{}, warned{};
    std::uint64_t failed = 0;  // sends that failed since the last line
  };

  Options options;
  Connections connections;
  std::vector<Health> health;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  std::set<std::pair<std::size_t, std::string>, std::less<>> queued;  // in jobs, not yet being sent
  bool stopping = false;
  bool woken = false;
  std::thread thread;

  struct {
    std::atomic<std::uint64_t> sent{0}, retried{0}, refused{0}, given_up{0}, waiting{0};
  } counters;

  explicit Impl(Options o) : options(std::move(o)), health(options.bases.size()) {
    if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
    if (!options.send) {
      options.send = [this](std::string_view base, std::string_view path) {
        return connections.Send(base, path, options.timeout);
      };
    }
    options.attempts = std::max(options.attempts, 1);
  }

  void Loop(Purger& owner) {
    for (;;) {
      const TimePoint next = owner.Step();
      std::unique_lock lock(mu);
      const auto wake = [&] { return stopping || woken; };
      if (next == TimePoint::max()) {
        cv.wait(lock, wake);
      } else {
        cv.wait_for(lock, next - options.clock(), wake);
      }
      if (stopping) return;
      woken = false;
    }
  }

  void Failed(std::size_t base, const Error& err, TimePoint now) {
    Health& h = health[base];
    ++h.failed;
    if (!h.failing) {
      h = Health{true, now, now, 0};
      log::Warn("edge cache not taking purges", "base", options.bases[base], "err", err);
    } else if (now - h.warned >= kWarnEvery) {
      log::Warn("edge cache not taking purges", "base", options.bases[base], "failed", h.failed, "err", err, "for",
                std::chrono::duration_cast<std::chrono::seconds>(now - h.since));
      h.warned = now;
      h.failed = 0;
    }
  }

  void Answered(std::size_t base, TimePoint now) {
    Health& h = health[base];
    if (!h.failing) return;
    h.failing = false;
    log::Info("edge cache takes purges again", "base", options.bases[base], "after",
              std::chrono::duration_cast<std::chrono::seconds>(now - h.since));
  }
};

Purger::Purger(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.background) impl_->thread = std::thread([this] { impl_->Loop(*this); });
}

Purger::~Purger() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Purger::Purge(const std::vector<std::string>& paths) {
  Impl& s = *impl_;
  const TimePoint now = s.options.clock();
  {
    std::lock_guard lock(s.mu);
    for (std::size_t base = 0; base < s.options.bases.size(); ++base) {
      for (const std::string& path : paths) {
        if (s.queued.emplace(base, path).second) s.jobs.push_back({base, path, 0, now});
      }
    }
    s.counters.waiting.store(s.jobs.size(), std::memory_order_relaxed);
    s.woken = true;
  }
  s.cv.notify_all();
}

std::chrono::steady_clock::time_point Purger::Step() {
  Impl& s = *impl_;
  std::vector<Impl::Job> due;
  {
    const TimePoint now = s.options.clock();
    std::lock_guard lock(s.mu);
    for (auto it = s.jobs.begin(); it != s.jobs.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      s.queued.erase(std::make_pair(it->base, it->path));
      due.push_back(std::move(*it));
      it = s.jobs.erase(it);
    }
  }
  for (Impl::Job& job : due) {
    {
      std::lock_guard lock(s.mu);
      if (s.stopping) break;  // what is left would only hold up the exit
    }
    const Error err = s.options.send(s.options.bases[job.base], job.path);
    const TimePoint now = s.options.clock();
    ++job.attempt;
    if (!err) {
      s.counters.sent.fetch_add(1, std::memory_order_relaxed);
      s.Answered(job.base, now);
      continue;
    }
    s.Failed(job.base, err, now);
    if (Refused(err)) {
      s.counters.refused.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (job.attempt >= s.options.attempts) {
      s.counters.given_up.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    job.due = now + s.options.backoff * (1 << (job.attempt - 1));
    std::lock_guard lock(s.mu);
    // Asked for again meanwhile: that purge is queued already.
    if (!s.queued.emplace(job.base, job.path).second) continue;
    s.counters.retried.fetch_add(1, std::memory_order_relaxed);
    s.jobs.push_back(std::move(job));
  }
  std::lock_guard lock(s.mu);
  s.counters.waiting.store(s.jobs.size(), std::memory_order_relaxed);
  TimePoint next = TimePoint::max();
  for (const Impl::Job& job : s.jobs) next = std::min(next, job.due);
  return next;
}

Counters Purger::Stats() const {
  const auto& c = impl_->counters;
  const auto get = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  return Counters{get(c.sent), get(c.retried), get(c.refused), get(c.given_up), get(c.waiting)};
}

}  // namespace platform::purge
