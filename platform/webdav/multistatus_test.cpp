#include "platform/webdav/multistatus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::webdav {
namespace {

// A folder response and entries, written with a given namespace binding: `open` is the
// multistatus start tag, `p` the prefix with its colon ("" for the default namespace).
std::string Folder(const std::string& p, const std::string& href) {
  return "<" + p + "response><" + p + "href>" + href + "</" + p + "href><" + p + "propstat><" + p + "prop><" + p +
         "resourcetype><" + p + "collection/></" + p + "resourcetype></" + p + "prop><" + p +
         "status>HTTP/1.1 200 OK</" + p + "status></" + p + "propstat></" + p + "response>";
}

std::string File(const std::string& p, const std::string& href, const std::string& ctype, const std::string& len,
                  const std::string& display = "") {
  return "<" + p + "response><" + p + "href>" + href + "</" + p + "href><" + p + "propstat><" + p + "prop><" + p +
         "displayname>" + display + "</" + p + "displayname><" + p + "resourcetype/><" + p + "getcontentlength>" + len +
         "</" + p + "getcontentlength><" + p + "getcontenttype>" + ctype + "</" + p + "getcontenttype><" + p +
         "getetag>\"e1\"</" + p + "getetag><" + p + "getlastmodified>Sat, 20 Dec 2025 10:00:00 GMT</" + p +
         "getlastmodified></" + p + "prop><" + p + "status>HTTP/1.1 200 OK</" + p + "status></" + p + "propstat></" +
         p + "response>";
}

struct Parsed {
  std::vector<FileInfo> entries;
  bool not_collection;
};

Parsed Parse(const std::string& folder, const std::string& body, std::size_t piece = 0) {
  MultistatusParser parser(folder);
  if (piece == 0) piece = body.size();
  for (std::size_t i = 0; i < body.size(); i += piece) parser.Feed(body.data() + i, std::min(piece, body.size() - i));
  parser.Finish();
  return {parser.Entries(), parser.NotACollection()};
}

TEST(Multistatus, DavNamespaceUnderAnyPrefix) {
  const struct {
    const char* name;
    std::string open, close, p;
  } cases[] = {
      {"d:", "<d:multistatus xmlns:d=\"DAV:\">", "</d:multistatus>", "d:"},
      {"D:", "<D:multistatus xmlns:D=\"DAV:\" xmlns:x=\"urn:x\">", "</D:multistatus>", "D:"},
      {"default", "<multistatus xmlns=\"DAV:\">", "</multistatus>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "<?xml version=\"1.0\"?>" + c.open + Folder(c.p, "/dav/travel/") +
                             File(c.p, "/dav/travel/index.md", "text/markdown", "12") +
                             Folder(c.p, "https://host/dav/travel/sub%20dir/") +
                             File(c.p, "/dav/travel/caf%c3%a9.png", "image/png", "2048") + c.close;
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(piece);
      const Parsed got = Parse("/travel/", body, piece);
      EXPECT_FALSE(got.not_collection);
      ASSERT_EQ(got.entries.size(), 3u);
      EXPECT_EQ(got.entries[0].String(),
                "File: '/travel/index.md' SIZE: 12 MODIFIED: Sat, 20 Dec 2025 10:00:00 GMT ETAG: \"e1\" CTYPE: "
                "text/markdown");
      EXPECT_EQ(got.entries[1].String(), "Dir : '/travel/sub dir/' - 'sub dir'");
      EXPECT_TRUE(got.entries[1].dir);
      EXPECT_EQ(got.entries[2].name, "caf\xC3\xA9.png");
      EXPECT_EQ(got.entries[2].path, "/travel/caf\xC3\xA9.png");
      EXPECT_EQ(got.entries[2].content_type, "image/png");
      EXPECT_EQ(got.entries[2].size, 2048);
    }
  }
}

// An entry whose server reports no type takes an image type from its name; a reported type is
// kept, and nothing else is guessed.
TEST(Multistatus, ImageTypeFromTheNameWhenNoneIsReported) {
  const auto untyped = [](const std::string& href, bool empty_element, bool collection = false) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
           (collection ? "<d:collection/>" : "") + "</d:resourcetype>" + (empty_element ? "<d:getcontenttype/>" : "") +
           "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
  };
  const struct {
    std::string entry;
    const char* want;
  } cases[] = {
      {untyped("/dav/p/a.png", false), "image/png"},
      {untyped("/dav/p/b.JPG", false), "image/jpeg"},
      {untyped("/dav/p/c.jpeg", true), "image/jpeg"},
      {untyped("/dav/p/d.gif", false), "image/gif"},
      {untyped("/dav/p/e.webp", false), "image/webp"},
      {untyped("/dav/p/f.avif", false), "image/avif"},
      {untyped("/dav/p/g.svg", false), "image/svg+xml"},
      {untyped("/dav/p/index.md", false), ""},
      {untyped("/dav/p/site.css", false), ""},
      {untyped("/dav/p/pic.png/", false, true), ""},
      {File("d:", "/dav/p/h.png", "application/octet-stream", "1"), "application/octet-stream"},
      {File("d:", "/dav/p/i.txt", "image/png", "1"), "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const Parsed got = Parse("/p/", "<d:multistatus xmlns:d=\"DAV:\">" + Folder("d:", "/dav/p/") + c.entry +
                                        "</d:multistatus>");
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries[0].content_type, c.want);
  }
}

TEST(Multistatus, NamesFromHrefOrDisplayname) {
  const std::string open = "<d:multistatus xmlns:d=\"DAV:\">" + Folder("d:", "/dav/");
  const struct {
    const char* href;
    const char* display;
    const char* want;
  } cases[] = {
      {"/dav/a%20b.md", "other", "a b.md"},
      {"/dav/trailing/", "", "trailing"},
      {"  /dav/spaced.md\n", "", "spaced.md"},
      {"/dav/bad%zzname.md", "shown.md", "shown.md"},
      {"/dav/cut%2", "fallback", "fallback"},
      {"relative.md", "", "relative.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    const Parsed got = Parse("/", open + File("d:", c.href, "text/plain", "1", c.display) + "</d:multistatus>");
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries[0].name, c.want);
    EXPECT_EQ(got.entries[0].path, std::string("/") + c.want);
  }
}

TEST(Multistatus, OnlySuccessfulPropstatsCount) {
  const std::string body =
      "<d:multistatus xmlns:d=\"DAV:\" xmlns:o=\"urn:other\">" + Folder("d:", "/dav/") +
      // A 404 propstat first, then the 200 one: the entry takes its values from the 200 one.
      "<d:response><d:href>/dav/two.md</d:href>"
      "<d:propstat><d:prop><d:getcontenttype>wrong/type</d:getcontenttype></d:prop>"
      "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
      "<d:propstat><d:prop><d:getcontenttype>text/markdown</d:getcontenttype><o:href>/nope</o:href></d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
      // No successful propstat: passed over.
      "<d:response><d:href>/dav/gone.md</d:href><d:propstat><d:prop><d:getetag/></d:prop>"
      "<d:status>HTTP/1.1 403 Forbidden</d:status></d:propstat></d:response>"
      // A response-level status is not a propstat status.
      "<d:response><d:href>/dav/lost.md</d:href><d:status>HTTP/1.1 200 OK</d:status></d:response>"
      // Elements of another namespace with DAV names do not count.
      "<d:response><d:href>/dav/three.md</d:href><d:propstat><d:prop><o:resourcetype><d:collection/></o:resourcetype>"
      "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
      "</d:multistatus>";
  const Parsed got = Parse("/", body);
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].name, "two.md");
  EXPECT_EQ(got.entries[0].content_type, "text/markdown");
  EXPECT_EQ(got.entries[1].name, "three.md");
  EXPECT_FALSE(got.entries[1].dir);
}

TEST(Multistatus, FirstResponseMustBeACollection) {
  const struct {
    const char* name;
    std::string first;
    bool want_not_collection;
  } cases[] = {
      {"folder", Folder("d:", "/dav/x/"), false},
      {"file", File("d:", "/dav/x", "text/plain", "3"), true},
      {"collection only in a failed propstat",
       "<d:response><d:href>/dav/x/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
       "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed got = Parse("/x/", "<d:multistatus xmlns:d=\"DAV:\">" + c.first +
                                        File("d:", "/dav/x/a.md", "text/plain", "1") + "</d:multistatus>");
    EXPECT_EQ(got.not_collection, c.want_not_collection);
    EXPECT_EQ(got.entries.size(), c.want_not_collection ? 0u : 1u);
  }
}

TEST(Multistatus, BrokenBodiesKeepWhatWasRead) {
  const std::string head = "<d:multistatus xmlns:d=\"DAV:\">" + Folder("d:", "/dav/") +
                           File("d:", "/dav/one.md", "text/plain", "1") + File("d:", "/dav/two.md", "text/plain", "1");
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"cut off", head + "<d:response><d:href>/dav/thr"},
      {"mismatched tag", head + "<d:response><d:href>/dav/three.md</d:hre></d:response></d:multistatus>"},
      {"garbage after", head + "</d:multistatus><x>"},
      {"undeclared prefix", head + "<q:response/></d:multistatus>"},
      // Found with a 50 MB listing body: one element's text grew without bound in memory.
      {"endless text", head + "<d:response><d:href>/dav/" + std::string(1 << 20, 'x') + "</d:href></d:response>" +
                           File("d:", "/dav/three.md", "text/plain", "1") + "</d:multistatus>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed got = Parse("/", c.body);
    ASSERT_EQ(got.entries.size(), 2u);
    EXPECT_EQ(got.entries[1].name, "two.md");
  }
  EXPECT_TRUE(Parse("/", "").entries.empty());
  EXPECT_TRUE(Parse("/", "not xml at all").entries.empty());
}

TEST(Multistatus, EntityDeclarationsStopTheParser) {
  // A nested-entity bomb: without the stop it would expand to gigabytes of names.
  std::string dtd = "<!DOCTYPE d:multistatus [<!ENTITY a0 \"xxxxxxxxxx\">";
  for (int i = 1; i < 10; ++i) {
    dtd += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) dtd += "&a" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  dtd += "]>";
  const std::string body = "<?xml version=\"1.0\"?>" + dtd + "<d:multistatus xmlns:d=\"DAV:\">" + Folder("d:", "/dav/") +
                           File("d:", "/dav/&a9;", "text/plain", "1") + "</d:multistatus>";
  const Parsed got = Parse("/", body);
  EXPECT_TRUE(got.entries.empty());

  // An external entity is never fetched: the document is read without it or not at all.
  const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE d:multistatus [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                               "<d:multistatus xmlns:d=\"DAV:\">" + Folder("d:", "/dav/") +
                               File("d:", "/dav/&e;", "text/plain", "1") + "</d:multistatus>";
  for (const auto& e : Parse("/", external).entries) EXPECT_EQ(e.name.find("root"), std::string::npos);
}

}  // namespace
}  // namespace platform::webdav
