/*
 * Keeps folders and files in one map from cleaned path to node and answers listings and reads from
 * it as a WebDAV server would. Writers change the tree under mu_ and give a new tag to what they
 * changed. A request passes through Begin, which counts it, waits and may fail it, and then takes
 * mu_ again to look at the tree. As mu_ isn't recursive, Begin must be called without it, while
 * Folder, Unlink and NextTag need it held once the object is shared.
 */
#include "platform/webdav/memory.hpp"

#include <deque>
#include <functional>
#include <thread>

#include "platform/mime/mime.hpp"
#include "platform/text/text.hpp"
#include "platform/webdav/url.hpp"

namespace platform::webdav {
namespace {

// As a server reads a path: "//" is "/".
std::string Clean(std::string path) {
  std::string out;
  for (char c : path) {
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  }
  return out;
}
std::string FilePath(std::string_view path) { return Clean(url::FilePath(path)); }
std::string FolderPath(std::string_view path) { return Clean(url::FolderPath(path)); }

// Needs a non-empty path and keeps the trailing "/": "/a/b.md" and "/a/b/" both give "/a/". For
// "/" no slash is left after trimming, rfind gives npos, and npos + 1 wraps to 0, so the result is
// empty.
std::string Parent(const std::string& path) {
  const std::string_view trimmed = std::string_view(path).substr(0, path.size() - (path.back() == '/' ? 1 : 0));
  return std::string(trimmed.substr(0, trimmed.rfind('/') + 1));
}

std::string Name(const std::string& path) {
  const std::string parent = Parent(path);
  std::string name = path.substr(parent.size());
  if (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

Error Status(const char* op, const std::string& path, int status) {
  return NewError(std::string(op) + " " + path + ": " + std::to_string(status) + " " +
                      std::string(text::StatusText(status)),
                  status);
}

// Reads answered one after another on the thread that calls Run.
class MemoryReads final : public Reads {
 public:
  explicit MemoryReads(Memory& origin) : origin_(origin) {}
  void ReadDir(std::string_view path, ListDone done) override {
    // The path is copied because the caller's view may be gone by the time Run gets to it.
    queue_.push_back([this, p = std::string(path), done = std::move(done)] {
      auto [entries, err] = origin_.ReadDir(p);
      done(std::move(entries), std::move(err));
    });
  }
  void Read(std::string_view path, ReadDone done) override {
    queue_.push_back([this, p = std::string(path), done = std::move(done)] {
      auto [content, err] = origin_.Read(p);
      done(std::move(content), std::move(err));
    });
  }
  void Run() override {
    while (!queue_.empty()) {
      // Moved out and popped before the call, because a callback may queue more reads; the loop
      // finds those in the same Run, behind the ones already waiting.
      auto next = std::move(queue_.front());
      queue_.pop_front();
      next();
    }
  }

 private:
  // Must outlive the batch, which keeps only this reference.
  Memory& origin_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

// The root exists from the start, which is what ends Folder's recursion; its tag stays empty until
// something is added to it.
Memory::Memory() { nodes_["/"].dir = true; }

std::string Memory::NextTag() { return "\"m" + std::to_string(++tags_) + "\""; }

// Climbs until it meets a folder that exists, then makes the missing ones on the way back. On an
// empty tree "/a/b/" makes "/a/" first, then "/a/b/", and "/a/" gets a second tag for its new
// child.
Memory::Node& Memory::Folder(const std::string& path) {
  if (auto it = nodes_.find(path); it != nodes_.end()) return it->second;
  Node& parent = Folder(Parent(path));
  parent.children.push_back(path);
  parent.etag = NextTag();
  Node& made = nodes_[path];
  made.dir = true;
  made.etag = NextTag();
  return made;
}

void Memory::Put(std::string_view path, std::string content, std::string content_type, std::string modified) {
  const std::string p = FilePath(path);
  if (content_type.empty()) content_type = std::string(mime::TypeByExtension(p));
  std::lock_guard<std::mutex> lock(mu_);
  // std::map keeps references valid across insertions, so parent can still be used after
  // try_emplace.
  Node& parent = Folder(Parent(p));
  auto [it, added] = nodes_.try_emplace(p);
  Node& file = it->second;
  if (added) {
    parent.children.push_back(p);
    parent.etag = NextTag();
  } else if (file.content == content && file.content_type == content_type && file.modified == modified) {
    return;
  }
  file.content = std::move(content);
  file.content_type = std::move(content_type);
  file.modified = std::move(modified);
  file.etag = NextTag();
}

void Memory::MakeFolder(std::string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  Folder(FolderPath(path));
}

void Memory::Unlink(const std::string& path) {
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return;
  // Children go first, since the list being walked lives in the node that is erased last.
  for (const auto& child : it->second.children) Unlink(child);
  nodes_.erase(path);
}

void Memory::Remove(std::string_view path) {
  const std::string p = FilePath(path);
  if (p == "/") return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!nodes_.contains(p)) return;
  Node& parent = nodes_.at(Parent(p));
  // The path has to leave its parent's list along with its node, because ReadDir looks up every
  // listed child with at, which throws on a missing key.
  std::erase(parent.children, p);
  parent.etag = NextTag();
  Unlink(p);
}

std::string Memory::Tag(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = nodes_.find(FilePath(path));
  return it == nodes_.end() ? std::string() : it->second.etag;
}

void Memory::Fail(std::string_view path, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  // The empty path stays "" as a key and skips FilePath, since Begin looks up exactly that key for
  // the failure that covers every request.
  failures_[path.empty() ? std::string() : FilePath(path)] = status;
}

void Memory::Mend(std::string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.erase(path.empty() ? std::string() : FilePath(path));
}

void Memory::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
}

int Memory::Requests(Kind kind, std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!path.empty()) {
    auto it = requests_.find(std::pair<int, std::string>(kind, FilePath(path)));
    return it == requests_.end() ? 0 : it->second;
  }
  int n = 0;
  for (const auto& [key, count] : requests_) n += key.first == kind ? count : 0;
  return n;
}

Error Memory::Begin(Kind kind, const char* op, const std::string& path) {
  std::chrono::milliseconds delay;
  Error err;
  {
    // Held only for the count and the lookups, so that concurrent requests sleep side by side
    // instead of queueing for mu_. A request that is about to fail is counted and delayed too.
    std::lock_guard<std::mutex> lock(mu_);
    ++requests_[{kind, path}];
    delay = delay_;
    auto it = failures_.find(path);
    // A path's own failure wins over the general one.
    if (it == failures_.end()) it = failures_.find("");
    if (it != failures_.end()) {
      err = it->second == kTransport ? NewError(std::string(op) + " " + path + ": Couldn't connect to server")
                                     : Status(op, path, it->second);
    }
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return err;
}

std::pair<std::vector<FileInfo>, Error> Memory::ReadDir(std::string_view path) {
  const std::string p = FolderPath(path);
  if (Error err = Begin(kListing, "propfind", p)) return {{}, err};
  std::lock_guard<std::mutex> lock(mu_);
  auto it = nodes_.find(p);
  // A file's path asked as a folder's ("/a.md/") names nothing either.
  if (it == nodes_.end()) return {{}, Status("propfind", p, 404)};
  std::vector<FileInfo> entries;
  for (const auto& child : it->second.children) {
    const Node& n = nodes_.at(child);
    entries.push_back(FileInfo{.name = Name(child),
                               .path = child,
                               .content_type = n.content_type,
                               .modified = n.modified,
                               .etag = n.etag,
                               .dir = n.dir,
                               .size = static_cast<long long>(n.content.size())});
  }
  return {std::move(entries), {}};
}

std::pair<Conditional, Error> Memory::ReadIfNoneMatch(std::string_view path, std::string_view etag) {
  const std::string p = FilePath(path);
  // The tag alone decides how the request is counted, even if the path turns out to be missing or
  // the contents are sent after all.
  if (Error err = Begin(etag.empty() ? kRead : kConditional, "get", p)) return {{}, err};
  std::lock_guard<std::mutex> lock(mu_);
  auto it = nodes_.find(p);
  if (it == nodes_.end() || it->second.dir) return {{}, Status("get", p, 404)};
  const Node& n = it->second;
  Conditional c;
  c.etag = n.etag;
  if (!etag.empty() && etag == n.etag) {
    c.not_modified = true;
  } else {
    c.file = File{n.content, n.content_type};
  }
  return {std::move(c), {}};
}

std::pair<std::string, Error> Memory::Read(std::string_view path) {
  auto [c, err] = ReadIfNoneMatch(path, "");
  return {std::move(c.file.content), std::move(err)};
}

std::unique_ptr<Reads> Memory::Together(int) { return std::make_unique<MemoryReads>(*this); }

}  // namespace platform::webdav
