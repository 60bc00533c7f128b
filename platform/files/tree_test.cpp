#include "platform/files/tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::files {
namespace {

// Given out of order on purpose: the tree sorts.
Tree Site() {
  return Tree({
      {"static/robots.txt", "User-agent: *\n"},
      {"static/js/htmx.min.js", "js"},
      {"static/fonts/b.woff2", "b"},
      {"static/css/output.css", "out"},
      {"static/favicon.png", "png"},
      {"static/css/input.css", "in"},
      {"static/fonts/a.woff2", "a"},
      {"top.txt", "top"},
  });
}

// "path" for files, "path/" for folders, "path!text" for an error.
std::vector<std::string> Walk(const Tree& tree, std::string_view root, std::string_view stop_at = "") {
  std::vector<std::string> seen;
  Error err = tree.WalkDir(root, [&](std::string_view path, const Entry& e, const Error& err) {
    if (err) {
      seen.push_back(std::string(path) + "!" + err.Text());
      return err;
    }
    seen.push_back(std::string(path) + (e.dir ? "/" : ""));
    if (path == stop_at) return NewError("stop");
    return Error();
  });
  if (err) seen.push_back("returned " + err.Text());
  return seen;
}

TEST(Tree, WalkVisitsFoldersBeforeTheirContentsInNameOrder) {
  const Tree tree = Site();
  EXPECT_EQ(Walk(tree, "."), (std::vector<std::string>{
                                 "./", "static/", "static/css/", "static/css/input.css", "static/css/output.css",
                                 "static/favicon.png", "static/fonts/", "static/fonts/a.woff2", "static/fonts/b.woff2",
                                 "static/js/", "static/js/htmx.min.js", "static/robots.txt", "top.txt"}));
  EXPECT_EQ(Walk(tree, "static/fonts"),
            (std::vector<std::string>{"static/fonts/", "static/fonts/a.woff2", "static/fonts/b.woff2"}));
  EXPECT_EQ(Walk(tree, "top.txt"), (std::vector<std::string>{"top.txt"}));
}

TEST(Tree, WalkStopsAtTheFirstError) {
  const Tree tree = Site();
  EXPECT_EQ(Walk(tree, "static", "static/favicon.png"),
            (std::vector<std::string>{"static/", "static/css/", "static/css/input.css", "static/css/output.css",
                                      "static/favicon.png", "returned stop"}));
  EXPECT_EQ(Walk(tree, "static", "static/css"),
            (std::vector<std::string>{"static/", "static/css/", "returned stop"}));

  // A root that is not there is reported once, through fn.
  const std::vector<std::string> missing = Walk(tree, "nope");
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].substr(0, 5), "nope!");
  Error err = tree.WalkDir("nope", [](std::string_view, const Entry&, const Error& e) { return e; });
  EXPECT_TRUE(Is(err, ErrNotExist));
  EXPECT_FALSE(tree.WalkDir("nope", [](std::string_view, const Entry&, const Error&) { return Error(); }));
}

TEST(Tree, StatValidatesAndFindsNames) {
  auto [tree, err] = Site().Sub("static");
  ASSERT_FALSE(err);
  const struct {
    const char* name;
    const Error* want_err;
    bool dir;
    const char* data;
  } cases[] = {
      {".", nullptr, true, ""},
      {"css", nullptr, true, ""},
      {"css/output.css", nullptr, false, "out"},
      {"robots.txt", nullptr, false, "User-agent: *\n"},
      {"missing", &ErrNotExist, false, ""},
      {"css/missing.css", &ErrNotExist, false, ""},
      {"robots.txt/x", &ErrNotExist, false, ""},
      {"CSS/output.css", &ErrNotExist, false, ""},
      {"top.txt", &ErrNotExist, false, ""},
      {"", &ErrInvalid, false, ""},
      {"/css", &ErrInvalid, false, ""},
      {"css/", &ErrInvalid, false, ""},
      {"css//output.css", &ErrInvalid, false, ""},
      {"./css", &ErrInvalid, false, ""},
      {"css/..", &ErrInvalid, false, ""},
      {"../top.txt", &ErrInvalid, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [entry, e] = tree.Stat(c.name);
    if (c.want_err != nullptr) {
      EXPECT_TRUE(Is(e, *c.want_err)) << e.Text();
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(entry->dir, c.dir);
    EXPECT_EQ(entry->data, c.data);
  }
}

TEST(Tree, SubNeedsAFolderAndOutlivesItsParent) {
  const struct {
    const char* dir;
    const Error* want_err;
  } cases[] = {
      {"static/robots.txt", &ErrInvalid}, {"missing", &ErrNotExist}, {"../x", &ErrInvalid}, {"static/", &ErrInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto [sub, err] = Site().Sub(c.dir);
    EXPECT_TRUE(Is(err, *c.want_err)) << err.Text();
  }

  Tree css;
  {
    auto [sub, err] = Site().Sub("static");
    ASSERT_FALSE(err);
    auto [deeper, err2] = sub.Sub("css");
    ASSERT_FALSE(err2);
    css = deeper;
  }
  auto [entry, err] = css.Stat("input.css");
  ASSERT_FALSE(err);
  EXPECT_EQ(entry->data, "in");
  EXPECT_EQ(Walk(css, "."), (std::vector<std::string>{"./", "input.css", "output.css"}));
  auto [same, err3] = css.Sub(".");
  ASSERT_FALSE(err3);
  EXPECT_EQ(Walk(same, "."), Walk(css, "."));
}

TEST(Tree, ReadDirListsByName) {
  const Tree tree = Site();
  auto [entries, err] = tree.ReadDir("static");
  ASSERT_FALSE(err);
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name + (e.dir ? "/" : "=" + std::string(e.data)));
  EXPECT_EQ(names, (std::vector<std::string>{"css/", "favicon.png=png", "fonts/", "js/",
                                             "robots.txt=User-agent: *\n"}));

  EXPECT_TRUE(Is(tree.ReadDir("static/robots.txt").second, ErrInvalid));
  EXPECT_TRUE(Is(tree.ReadDir("nope").second, ErrNotExist));
  EXPECT_TRUE(Is(tree.ReadDir("static/").second, ErrInvalid));

  const Tree empty;
  auto [none, err2] = empty.ReadDir(".");
  EXPECT_FALSE(err2);
  EXPECT_TRUE(none.empty());
  auto [root, err3] = empty.Stat(".");
  ASSERT_FALSE(err3);
  EXPECT_TRUE(root->dir);
}

TEST(Tree, LeavesOutFilesThatCannotBePlaced) {
  const Tree tree({
      {"a", "file a"},
      {"a/b", "under a file"},
      {"/abs", ""},
      {"x/../y", ""},
      {"d/e", "e"},
      {"d", "where a folder is"},
      {"d/e", "twice"},
      {".", ""},
      {"", ""},
  });
  EXPECT_EQ(Walk(tree, "."), (std::vector<std::string>{"./", "a", "d/", "d/e"}));
  EXPECT_EQ(tree.Stat("a").first->data, "file a");
  EXPECT_EQ(tree.Stat("d/e").first->data, "e");
}

}  // namespace
}  // namespace platform::files
