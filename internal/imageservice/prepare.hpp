#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/imageservice/photos.hpp"
#include "platform/webdav/origin.hpp"

namespace imageservice {

// Works ahead of visitors: lists the content folder at start and then every `interval`, each
// page folder (and its sub-folders) with a listing of its own, and has `photos` prepare every
// picture that is new or whose entity tag changed since the last round. One Info line a round.
class Preparer {
 public:
  Preparer(std::shared_ptr<platform::webdav::Origin> fs, std::shared_ptr<Photos> photos,
           std::chrono::seconds interval);
  ~Preparer();
  Preparer(const Preparer&) = delete;
  Preparer& operator=(const Preparer&) = delete;

 private:
  void Loop();
  void Round();

  std::shared_ptr<platform::webdav::Origin> fs_;
  std::shared_ptr<Photos> photos_;
  const std::chrono::seconds interval_;
  // The tag each picture was last prepared for, by path.
  std::unordered_map<std::string, std::string> done_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace imageservice
