#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace quon_test {

// The calls that test doubles saw, in order, as texts like "openBitmapFile(3,1,0)".
// Thread-safe.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Calls whose text starts with prefix.
  std::vector<std::string> matching(const std::string& prefix) const {
    std::vector<std::string> result;
    for (const std::string& call : calls()) {
      if (call.rfind(prefix, 0) == 0) result.push_back(call);
    }
    return result;
  }
  int count(const std::string& prefix) const { return static_cast<int>(matching(prefix).size()); }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace quon_test
