#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/compress/writer.hpp"
#include "platform/http/http.hpp"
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

// The same render with the answer compressed on the fly, as a page goes out to a client that
// accepts the coding: what compressing costs beside rendering (BM_Home100), and what it saves.
// Args: the coding (0 gzip, 1 br) and its level.
struct NullResponse final : platform::http::ResponseWriter {
  platform::http::Headers headers;
  std::size_t bytes = 0;
  platform::http::Headers& Header() override { return headers; }
  void WriteHeader(int) override {}
  platform::Error Write(std::string_view b) override {
    bytes += b.size();
    benchmark::DoNotOptimize(b.data());
    return platform::Error();
  }
  platform::Error Flush() override { return platform::Error(); }
};

void BM_Home100Compressed(benchmark::State& state) {
  const char* coding = state.range(0) == 0 ? "gzip" : "br";
  const int level = static_cast<int>(state.range(1));
  const html::Component home = pages::Home(IMAGE_SERVICE_BASE_URL, pages100());
  std::size_t in = 0, out = 0;
  for (auto _ : state) {
    NullResponse response;
    platform::compress::ResponseWriter compressed(response, coding, level, 1024, "text/html; charset=utf-8");
    struct Counting final : html::Writer {
      explicit Counting(platform::http::ResponseWriter& w) : w(w) {}
      platform::http::ResponseWriter& w;
      std::size_t n = 0;
      platform::Error Write(std::string_view b) override {
        n += b.size();
        return w.Write(b);
      }
      platform::Error Flush() override { return w.Flush(); }
    } output(compressed);
    benchmark::DoNotOptimize(home.Render(platform::context::Context(), output));
    benchmark::DoNotOptimize(compressed.Close());
    in = output.n;
    out = response.bytes;
  }
  state.counters["html_bytes"] = static_cast<double>(in);
  state.counters["sent_bytes"] = static_cast<double>(out);
}
// The part of the above that is making the encoder and ending a tiny stream.
void BM_EncoderSetup(benchmark::State& state) {
  const char* coding = state.range(0) == 0 ? "gzip" : "br";
  const int level = static_cast<int>(state.range(1));
  std::string out;
  for (auto _ : state) {
    auto [enc, err] = platform::compress::Encoder::New(coding, level);
    out.clear();
    benchmark::DoNotOptimize(enc->Write("x", platform::compress::Encoder::Mode::kFinish, out));
  }
}
BENCHMARK(BM_EncoderSetup)->Args({0, 6})->Args({1, 1})->Args({1, 4});

BENCHMARK(BM_Home100Compressed)->Args({0, 1})->Args({0, 4})->Args({0, 5})->Args({0, 6})->Args({1, 1})->Args({1, 3})->Args({1, 4})->Args({1, 5});

}  // namespace

