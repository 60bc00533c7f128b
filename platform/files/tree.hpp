#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

// A read-only file tree held in memory: file contents are views of bytes that stay unchanged
// where they are for the life of the process (data compiled into the executable), which the
// file server sends as such. Safe to read from any number of threads.
namespace platform::files {

extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrInvalid;     // "invalid argument": a bad name, or a file where a folder is needed
extern const Error ErrPermission;  // "permission denied"

// The same bytes under a content coding (RFC 9110 8.4.1), made ahead of time.
struct Encoding {
  std::string_view coding;  // "br", "gzip"
  std::string_view data;
};

struct Entry {
  std::string name;
  bool dir = false;
  std::string_view data;             // files only
  std::vector<Encoding> encodings = {};  // files only, each smaller than `data`
};

class Tree {
 public:
  struct File {
    std::string path;  // "static/css/output.css"; the folders on the way are implied
    std::string_view data;
    std::vector<Encoding> encodings = {};
  };

  Tree() = default;
  // A file whose path is not a valid name (see Stat), or that collides with a file or folder of
  // an earlier file, is left out; so is an encoding that is not smaller than the file.
  explicit Tree(std::vector<File> files);

  // The tree rooted at the folder `dir`; shares the contents with this tree.
  std::pair<Tree, Error> Sub(std::string_view dir) const;

  // Names are slash-separated, without a leading "/"; "." is the root. A valid name has no
  // empty, "." or ".." element. The entry lives as long as this tree or any tree sharing it.
  std::pair<const Entry*, Error> Stat(std::string_view name) const;

  // The folder's entries, sorted by name.
  std::pair<std::vector<Entry>, Error> ReadDir(std::string_view name) const;

  // Visits `root` first (with the path given), then depth first each folder's entries in lexical
  // order, a folder's contents right after the folder. When `root` cannot be looked up, fn is
  // called once with that error and a blank entry. A non-null result of fn stops the walk and is
  // returned.
  using WalkFunc = std::function<Error(std::string_view path, const Entry& e, const Error& err)>;
  Error WalkDir(std::string_view root, const WalkFunc& fn) const;

 private:
  struct Node {
    Entry entry;
    std::vector<size_t> children;  // indexes into nodes, sorted by name
  };
  struct Data {
    std::vector<Node> nodes;  // nodes[0] is the root of the whole tree
  };

  Tree(std::shared_ptr<const Data> data, size_t root) : data_(std::move(data)), root_(root) {}
  static std::shared_ptr<const Data> EmptyData();  // a lone root folder

  // The node of a valid name, or the error to report for `op`.
  std::pair<size_t, Error> Find(std::string_view op, std::string_view name) const;
  Error Walk(size_t node, std::string& path, const WalkFunc& fn) const;

  std::shared_ptr<const Data> data_ = EmptyData();
  size_t root_ = 0;
};

}  // namespace platform::files
