// Micro-benchmarks of the per-request steps, each beside a floor measured in the same binary
// where one exists: the least any implementation of the step must do.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/components/images/uid.hpp"
#include "internal/components/translate/context.hpp"
#include "internal/components/translate/resource.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/router/router.hpp"
#include "platform/webdav/multistatus.hpp"

namespace {

namespace http = platform::http;

struct NullWriter final : http::ResponseWriter {
  http::Headers headers;
  http::Headers& Header() override { return headers; }
  void WriteHeader(int) override {}
  platform::Error Write(std::string_view) override { return {}; }
  platform::Error Flush() override { return {}; }
};

const char* const kStatic[] = {"/css/input.css",   "/css/output.css", "/favicon.png",  "/fonts/outfit-latin.woff2",
                               "/fonts/outfit-latin-ext.woff2", "/js/htmx.min.js", "/robots.txt"};

// The site's two tables: the outer one (one exact route per file and "/"), and the site one.
void BM_RouteMatch(benchmark::State& state) {
  auto site = std::make_shared<platform::router::Mux>();
  int hits = 0;
  const http::Handler count = [&](http::ResponseWriter&, http::Request&) { ++hits; };
  (void)site->Handle("GET /{$}", count);
  (void)site->Handle("GET /{uid}", count);
  (void)site->Handle("/", count);
  platform::router::Mux outer;
  for (const char* p : kStatic) (void)outer.Handle(p, count);
  (void)outer.Handle("/", site->AsHandler());
  const char* const paths[] = {"/css/output.css", "/page-1", "/"};
  const char* path = paths[state.range(0)];
  NullWriter w;
  http::Request r;
  r.method = "GET";
  for (auto _ : state) {
    r.url->path = path;
    r.path_values.clear();
    outer.ServeHTTP(w, r);
  }
  benchmark::DoNotOptimize(hits);
  state.SetLabel(path);
}
BENCHMARK(BM_RouteMatch)->Arg(0)->Arg(1)->Arg(2);

// Floor: one hash lookup of the exact path.
void BM_RouteMatchFloor_HashLookup(benchmark::State& state) {
  std::unordered_map<std::string, int> table;
  for (const char* p : kStatic) table.emplace(p, 1);
  std::string path = "/css/output.css";
  for (auto _ : state) {
    benchmark::DoNotOptimize(path);
    benchmark::DoNotOptimize(table.find(path));
  }
}
BENCHMARK(BM_RouteMatchFloor_HashLookup);

void BM_DetectLanguage(benchmark::State& state) {
  auto svc = translate::New();
  const std::string header = "fr-CH, fr;q=0.9, en;q=0.8, de;q=0.7, *;q=0.5";
  for (auto _ : state) benchmark::DoNotOptimize(svc->detectLanguage(header));
}
BENCHMARK(BM_DetectLanguage);

void BM_PathForLang(benchmark::State& state) {
  const std::vector<std::string> pp = {"en", "travel", "page-1"};
  auto svc = translate::New();
  const platform::context::Context ctx = platform::context::Context()
                                             .WithValue(translate::kServiceKey, svc.get())
                                             .WithValue(translate::kLanguageKey, std::string("en"));
  for (auto _ : state) benchmark::DoNotOptimize(translate::PathForLang(ctx, "de", pp));
}
BENCHMARK(BM_PathForLang);

// Floor: joining the same parts into a string.
void BM_PathForLangFloor_Join(benchmark::State& state) {
  const std::vector<std::string> pp = {"travel", "page-1"};
  for (auto _ : state) {
    std::string out = "de";
    for (const auto& p : pp) out.append(1, '/').append(p);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PathForLangFloor_Join);

void BM_UIDFromPath(benchmark::State& state) {
  const std::string path = "/remote.php/dav/files/test/website/page-42/cover.png";
  for (auto _ : state) benchmark::DoNotOptimize(images::UIDFromPath(path));
}
BENCHMARK(BM_UIDFromPath);

// Floor: the same raw deflate (level 9, 32 KiB window) through one compressor made once and
// reset per call, without the text encoding: what the step costs without setting up and
// tearing down the compressor's 256 KiB of state each time.
void BM_UIDFromPathFloor_ReusedDeflate(benchmark::State& state) {
  const std::string path = "/remote.php/dav/files/test/website/page-42/cover.png";
  z_stream s{};
  if (deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    state.SkipWithError("deflateInit2");
    return;
  }
  unsigned char out[256];
  for (auto _ : state) {
    deflateReset(&s);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(path.data()));
    s.avail_in = static_cast<uInt>(path.size());
    s.next_out = out;
    s.avail_out = sizeof out;
    deflate(&s, Z_SYNC_FLUSH);
    deflate(&s, Z_FINISH);
    benchmark::DoNotOptimize(out);
  }
  deflateEnd(&s);
}
BENCHMARK(BM_UIDFromPathFloor_ReusedDeflate);

std::string multistatus100() {
  const std::string base = "/remote.php/dav/files/test/website/";
  auto folder = [](const std::string& href) {
    return "<d:response><d:href>" + href +
           "</d:href><d:propstat><d:prop><d:displayname/><d:resourcetype><d:collection/></d:resourcetype>"
           "<d:getetag>\"5f1a-63b\"</d:getetag><d:getlastmodified>Sat, 20 Dec 2025 10:00:00 GMT</d:getlastmodified>"
           "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
           "<d:propstat><d:prop><d:getcontentlength/><d:getcontenttype/></d:prop>"
           "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>";
  };
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\">" + folder(base);
  for (int i = 0; i < 100; ++i) body += folder(base + "page-" + std::to_string(i) + "/");
  return body + "</d:multistatus>";
}

void BM_Multistatus100(benchmark::State& state) {
  const std::string body = multistatus100();
  for (auto _ : state) {
    platform::webdav::MultistatusParser parser("/");
    parser.Feed(body.data(), body.size());
    parser.Finish();
    benchmark::DoNotOptimize(parser.Entries().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Multistatus100);

// Floor: the XML parser over the same body with namespaces on and no handlers.
void BM_Multistatus100Floor_BareExpat(benchmark::State& state) {
  const std::string body = multistatus100();
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreateNS(nullptr, ' ');
    benchmark::DoNotOptimize(XML_Parse(p, body.data(), static_cast<int>(body.size()), 1));
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Multistatus100Floor_BareExpat);

// The request log line, as the logging wrapper writes it, into a sink that discards.
void BM_LogLine(benchmark::State& state) {
  std::size_t bytes = 0;
  platform::log::SetSink([&](std::string_view line) { bytes += line.size(); });
  const std::string method = "GET", path = "/de/page-1";
  const auto elapsed = std::chrono::microseconds(1234);
  for (auto _ : state) platform::log::Info("request", "method", method, "path", path, "duration", elapsed);
  platform::log::SetSink(nullptr);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_LogLine);

// Floor: formatting the same line with snprintf.
void BM_LogLineFloor_Snprintf(benchmark::State& state) {
  char line[256];
  const char* method = "GET";
  const char* path = "/de/page-1";
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(line, sizeof line,
                                           "2026/12/20 21:00:00 INFO request method=%s path=%s duration=%.3fms\n",
                                           method, path, 1.234));
  }
}
BENCHMARK(BM_LogLineFloor_Snprintf);

}  // namespace
