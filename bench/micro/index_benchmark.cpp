#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "web/pages/index.hpp"

// Rendering the home page over 100 pages, against copying the same bytes through a writer in
// 4096-byte pieces: the render should cost a small multiple of the copy.
namespace {

namespace html = platform::html;

struct Sink final : html::Writer {
  char last[html::RenderBuffer::kSize];
  platform::Error Write(std::string_view b) override {
    std::memcpy(last, b.data(), b.size());
    benchmark::DoNotOptimize(last);
    return platform::Error();
  }
};

std::vector<page::PageHeader> pages100() {
  std::vector<page::PageHeader> pages;
  for (int i = 0; i < 100; ++i) {
    const std::string id = std::to_string(i);
    pages.push_back({"page-" + id, "A page & its title " + id, "eNpLzs8rSc0rAQALOQKQ" + id});
  }
  return pages;
}

void BM_Home100(benchmark::State& state) {
  const html::Component home = pages::Home(IMAGE_SERVICE_BASE_URL, pages100());
  Sink sink;
  for (auto _ : state) benchmark::DoNotOptimize(home.Render(platform::context::Context(), sink));
}
BENCHMARK(BM_Home100);

void BM_CopyHome100Output(benchmark::State& state) {
  struct Collect final : html::Writer {
    std::string out;
    platform::Error Write(std::string_view b) override {
      out += b;
      return platform::Error();
    }
  } collect;
  (void)pages::Home(IMAGE_SERVICE_BASE_URL, pages100()).Render(platform::context::Context(), collect);
  Sink sink;
  for (auto _ : state) {
    std::string_view rest = collect.out;
    while (!rest.empty()) {
      const std::size_t n = std::min(rest.size(), html::RenderBuffer::kSize);
      benchmark::DoNotOptimize(sink.Write(rest.substr(0, n)));
      rest.remove_prefix(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(collect.out.size()));
}
BENCHMARK(BM_CopyHome100Output);

}  // namespace

