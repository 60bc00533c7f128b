/*
 * Holds a read-only file tree in one flat vector of nodes that refer to each other by index, with
 * the root at 0. The constructor adds files and the folders they imply, then sorts each folder's
 * children by name. Lookups go through Find, which relies on that order for its binary search and
 * starts at the tree's own root, so a subtree is the same data with another starting node.
 * Failures name the operation and path and wrap a fixed error that Is can find.
 */
#include "platform/files/tree.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace platform::files {

const Error ErrNotExist = NewError("file does not exist");
const Error ErrInvalid = NewError("invalid argument");
const Error ErrPermission = NewError("permission denied");

namespace {

// Accepts "." or elements joined by single slashes, so "", "/a", "a/", "a//b" and "a/../b" all
// fail. Without ".." a name cannot climb above the root of a subtree.
bool ValidName(std::string_view name) {
  if (name == ".") return true;
  size_t pos = 0;
  while (true) {
    size_t end = name.find('/', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = name.size();
    const std::string_view elem = name.substr(pos, end - pos);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (last) return true;
    pos = end + 1;
  }
}

Error PathError(std::string_view op, std::string_view name, const Error& err) {
  std::string context(op);
  context += ' ';
  context += name;
  return Annotate(context, err);
}

}  // namespace

std::shared_ptr<const Tree::Data> Tree::EmptyData() {
  static const std::shared_ptr<const Data> empty = [] {
    auto data = std::make_shared<Data>();
    data->nodes.push_back({Entry{".", true, {}}, {}});
    return data;
  }();
  return empty;
}

Tree::Tree(std::vector<File> files) {
  auto data = std::make_shared<Data>();
  std::vector<Node>& nodes = data->nodes;
  nodes.push_back({Entry{".", true, {}}, {}});
  std::map<std::string, size_t, std::less<>> index;  // full path -> node, for building only

  for (File& file : files) {
    const std::string_view path = file.path;
    // Unusable files are skipped without an error. The first of two equal paths wins, and since
    // the index holds folders too, a file named like a folder already made is skipped as well.
    if (path == "." || !ValidName(path) || index.count(path) != 0) continue;
    // Every folder on the way must be absent or a folder.
    bool clash = false;
    // A pass of its own before anything is added, so that a skipped file leaves no new folders
    // behind. With a file "a" present, "a/b/c" clashes at the prefix "a".
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      auto it = index.find(path.substr(0, slash));
      if (it != index.end() && !nodes[it->second].entry.dir) clash = true;
    }
    if (clash) continue;

    // For "x/y/f" the parent moves from the root to "x" and then "x/y", making what is absent, and
    // start ends behind the last slash, at "f".
    size_t parent = 0;
    size_t start = 0;
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const std::string_view prefix = path.substr(0, slash);
      auto it = index.find(prefix);
      if (it == index.end()) {
        nodes.push_back({Entry{std::string(path.substr(start, slash - start)), true, {}}, {}});
        // An index stays valid when the vector grows; a pointer to the node would not.
        nodes[parent].children.push_back(nodes.size() - 1);
        it = index.emplace(std::string(prefix), nodes.size() - 1).first;
      }
      parent = it->second;
      start = slash + 1;
    }
    std::vector<Encoding> encodings;
    for (const Encoding& e : file.encodings) {
      // An encoding that is not smaller than the file gains nothing and is left out.
      if (e.data.size() < file.data.size()) encodings.push_back(e);
    }
    nodes.push_back({Entry{std::string(path.substr(start)), false, file.data, std::move(encodings)}, {}});
    nodes[parent].children.push_back(nodes.size() - 1);
    index.emplace(std::string(path), nodes.size() - 1);
  }

  for (Node& node : nodes) {
    std::sort(node.children.begin(), node.children.end(),
              [&](size_t a, size_t b) { return nodes[a].entry.name < nodes[b].entry.name; });
  }
  data_ = std::move(data);
}

// On failure the index is 0, which is also a real node, so callers must look at the error first.
std::pair<size_t, Error> Tree::Find(std::string_view op, std::string_view name) const {
  if (!ValidName(name)) return {0, PathError(op, name, ErrInvalid)};
  const std::vector<Node>& nodes = data_->nodes;
  size_t cur = root_;
  if (name == ".") return {cur, Error()};
  size_t pos = 0;
  // The last element sets pos to size + 1, which ends the loop: "css/a" goes 0, 4, 6.
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view elem = name.substr(pos, end - pos);
    const Node& node = nodes[cur];
    // A path that goes on through a file counts as not existing, not as invalid.
    if (!node.entry.dir) return {0, PathError(op, name, ErrNotExist)};
    auto it = std::lower_bound(node.children.begin(), node.children.end(), elem,
                               [&](size_t child, std::string_view n) { return nodes[child].entry.name < n; });
    if (it == node.children.end() || nodes[*it].entry.name != elem) return {0, PathError(op, name, ErrNotExist)};
    cur = *it;
    pos = end + 1;
  }
  return {cur, Error()};
}

std::pair<Tree, Error> Tree::Sub(std::string_view dir) const {
  auto [node, err] = Find("sub", dir);
  if (err) return {Tree(), err};
  if (!data_->nodes[node].entry.dir) return {Tree(), PathError("sub", dir, Wrap(ErrInvalid, "not a directory"))};
  return {Tree(data_, node), Error()};
}

std::pair<const Entry*, Error> Tree::Stat(std::string_view name) const {
  auto [node, err] = Find("stat", name);
  if (err) return {nullptr, err};
  // Points into the shared node data, so it must not outlive the last tree that holds it.
  return {&data_->nodes[node].entry, Error()};
}

std::pair<std::vector<Entry>, Error> Tree::ReadDir(std::string_view name) const {
  auto [node, err] = Find("readdir", name);
  if (err) return {{}, err};
  const Node& dir = data_->nodes[node];
  if (!dir.entry.dir) return {{}, PathError("readdir", name, Wrap(ErrInvalid, "not a directory"))};
  std::vector<Entry> entries;
  entries.reserve(dir.children.size());
  for (size_t child : dir.children) entries.push_back(data_->nodes[child].entry);
  return {std::move(entries), Error()};
}

Error Tree::WalkDir(std::string_view root, const WalkFunc& fn) const {
  auto [node, err] = Find("stat", root);
  // The callback decides what a failed lookup means: it gets the error with a blank entry, and its
  // result is the walk's result.
  if (err) {
    static const Entry blank;
    return fn(root, blank, err);
  }
  std::string path(root);
  return Walk(node, path, fn);
}

// Visits a folder before its children, in name order, and stops at the first error the callback
// returns. One path buffer serves the whole walk, so a callback that keeps the path must copy it.
Error Tree::Walk(size_t index, std::string& path, const WalkFunc& fn) const {
  const Node& node = data_->nodes[index];
  if (Error err = fn(path, node.entry, Error())) return err;
  // Entries of "." are named without a "./" in front.
  const bool dot = path == ".";
  const size_t len = dot ? 0 : path.size();
  Error err;
  for (size_t child : node.children) {
    // Cuts off what the previous child appended: after "css/a" the buffer is "css" again before
    // the next name.
    path.resize(len);
    if (!dot) path += '/';
    path += data_->nodes[child].entry.name;
    if ((err = Walk(child, path, fn))) break;
  }
  path.resize(len);
  if (dot) path = ".";
  return err;
}

}  // namespace platform::files
