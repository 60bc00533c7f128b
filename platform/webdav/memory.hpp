#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/webdav/fileinfo.hpp"
#include "platform/webdav/origin.hpp"

namespace platform::webdav {

// An origin held in memory, for unit tests of what reads the content server: a folder tree of
// files with their contents, media types and entity tags, failures and a delay on demand, and
// a count of the requests it answered, so that a test counts exactly what its unit asked.
// Paths and failures read as the client's ("get /travel/a.md: 404 Not Found", Code 404).
// Safe for concurrent use; a batch runs its reads one after another on Run's thread.
class Memory final : public Origin {
 public:
  // What a request was: a listing, a read (Read, or ReadIfNoneMatch without a tag), or a
  // conditional read (ReadIfNoneMatch with a tag, answered or not modified).
  enum Kind { kListing, kRead, kConditional, kKinds };
  // The HTTP status of a failure on demand that stands for a broken connection instead.
  static constexpr int kTransport = 0;

  Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // A listed file's last modification unless Put is told otherwise.
  static constexpr char kModified[] = "Sat, 02 Jan 2027 10:00:00 GMT";

  // Sets the file at `path` ("/travel/index.md"), making the folders above it; the file keeps
  // its place in its folder's listing. The media type is the extension's when none is given.
  // A new content, media type or date gets a new tag, as a file written anew would.
  void Put(std::string_view path, std::string content, std::string content_type = {},
           std::string modified = kModified);
  // Makes the folder at `path` ("/travel/") and those above it.
  void MakeFolder(std::string_view path);
  // Removes the file at `path`, or the folder ("/travel/") with everything in it.
  void Remove(std::string_view path);
  // The entity tag the file at `path` has now; empty when there is none.
  std::string Tag(std::string_view path) const;

  // From now on every request for `path` (a file's path or a folder's, "" for every request)
  // fails with `status` as its Code, or with a transport failure for kTransport.
  void Fail(std::string_view path, int status);
  // Ends the failure set for `path` ("" the one for every request; a path's own stay).
  void Mend(std::string_view path);
  // Every request waits this long before it is answered.
  void SetDelay(std::chrono::milliseconds delay);

  // Requests of `kind` answered so far, for `path` (as given to Put or listed, "/travel/" for a
  // folder) or for every path when it is empty.
  int Requests(Kind kind, std::string_view path = {}) const;

  std::pair<std::vector<FileInfo>, Error> ReadDir(std::string_view path) override;
  std::pair<std::string, Error> Read(std::string_view path) override;
  std::pair<Conditional, Error> ReadIfNoneMatch(std::string_view path, std::string_view etag) override;
  // Reads queued and answered in order inside Run, on Run's thread; `parallel` changes nothing.
  std::unique_ptr<Reads> Together(int parallel) override;

 private:
  struct Node {
    bool dir = false;
    std::string content;
    std::string content_type;
    std::string modified;
    std::string etag;
    std::vector<std::string> children;  // folders only: their paths, in the order they came
  };

  // Counts the request, waits the delay, and gives the failure on demand for `path`, if any.
  Error Begin(Kind kind, const char* op, const std::string& path);
  // The folder at `path`, made with those above it; mu_ held.
  Node& Folder(const std::string& path);
  void Unlink(const std::string& path);
  std::string NextTag();

  mutable std::mutex mu_;
  std::map<std::string, Node, std::less<>> nodes_;  // by path, a folder's with its "/"
  std::map<std::string, int, std::less<>> failures_;
  std::map<std::pair<int, std::string>, int, std::less<>> requests_;
  std::chrono::milliseconds delay_{0};
  unsigned long long tags_ = 0;
};

}  // namespace platform::webdav
