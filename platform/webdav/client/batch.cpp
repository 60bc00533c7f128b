#include "platform/webdav/client/impl.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/blocking/blocking.hpp"
#include "platform/webdav/url.hpp"

namespace platform::webdav {

struct Batch::State {
  Client::Impl& impl;
  std::unique_ptr<Client::Impl::Slot> slot;
  int parallel;

  struct Op {
    std::unique_ptr<Client::Impl::Request> request;
    ListDone listed;
    ReadDone read;
    Client::Impl::Result result;
  };
  // The requests in flight, by their transfer handle.
  std::map<CURL*, std::unique_ptr<Op>> running;
  // Finished requests whose callbacks are still to run, in the order they finished.
  std::vector<std::unique_ptr<Op>> finished;

  State(Client::Impl& impl, int parallel) : impl(impl), slot(impl.AcquireSlot()), parallel(parallel) {
    if (slot->multi == nullptr) return;
    // Over HTTP/1.1 each request in flight needs a connection: no more than `parallel` are
    // opened, and as many stay open for the next batch.
    curl_multi_setopt(slot->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(parallel));
    curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(parallel));
    curl_multi_setopt(slot->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(std::max(parallel, 100)));
  }

  ~State() {
    // A batch left before Run finished takes its transfers back from the multi handle.
    Drain();
    impl.ReleaseSlot(std::move(slot));
  }

  void Start(std::unique_ptr<Op> op) {
    if (impl.refused) {
      op->result.err = impl.refused;
      finished.push_back(std::move(op));
      return;
    }
    impl.LearnFirst(op->request->method);
    CURL* h = nullptr;
    if (slot->multi != nullptr) {
      if (!slot->idle.empty()) {
        h = slot->idle.back();
        slot->idle.pop_back();
      } else {
        h = impl.NewHandle();
      }
    }
    if (h == nullptr) {
      op->result.err = impl.Failure(*op->request, CURLE_FAILED_INIT);
      finished.push_back(std::move(op));
      return;
    }
    impl.Prepare(h, *op->request);
    curl_multi_add_handle(slot->multi, h);
    running.emplace(h, std::move(op));
  }

  // Collects the transfers that are done, sending those that ask for it once more.
  void Collect() {
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(slot->multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* h = m->easy_handle;
      const CURLcode rc = m->data.result;
      const auto it = running.find(h);
      if (it == running.end()) continue;
      curl_multi_remove_handle(slot->multi, h);
      Op& op = *it->second;
      if (!impl.Conclude(h, *op.request, rc, op.result)) {
        impl.Prepare(h, *op.request);
        curl_multi_add_handle(slot->multi, h);
        continue;
      }
      Client::Impl::Detach(h);
      slot->idle.push_back(h);
      finished.push_back(std::move(it->second));
      running.erase(it);
    }
  }

  void Run() {
    for (;;) {
      while (!finished.empty()) {
        std::vector<std::unique_ptr<Op>> batch;
        batch.swap(finished);
        for (auto& op : batch) {
          auto& r = op->result;
          if (op->listed) {
            op->listed(std::move(r.entries), std::move(r.err));
          } else {
            op->read(std::move(r.body), std::move(r.err));
          }
        }
      }
      if (running.empty()) return;
      int still = 0;
      curl_multi_perform(slot->multi, &still);
      Collect();
      if (finished.empty() && !running.empty()) {
        WillBlock();
        curl_multi_poll(slot->multi, nullptr, 0, 1000, nullptr);
      }
    }
  }

  void Drain() {
    for (auto& [h, op] : running) {
      curl_multi_remove_handle(slot->multi, h);
      Client::Impl::Detach(h);
      slot->idle.push_back(h);
    }
    running.clear();
  }
};

Batch::Batch(Client& client, int parallel)
    : state_(std::make_unique<State>(*client.impl_, std::max(parallel, 1))) {}
Batch::~Batch() = default;

void Batch::ReadDir(std::string_view path, ListDone done) {
  auto op = std::make_unique<State::Op>();
  op->request = state_->impl.NewRequest(Method::Propfind, "propfind", url::FolderPath(path), 207, 207);
  op->listed = std::move(done);
  state_->Start(std::move(op));
}

void Batch::Read(std::string_view path, ReadDone done) {
  auto op = std::make_unique<State::Op>();
  op->request = state_->impl.NewRequest(Method::Get, "get", url::FilePath(path), 200, 200);
  op->read = std::move(done);
  state_->Start(std::move(op));
}

void Batch::Run() { state_->Run(); }

}  // namespace platform::webdav
