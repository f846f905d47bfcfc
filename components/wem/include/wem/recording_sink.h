#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "interfaces/thread_annotations.h"
#include "wem/wem.h"

namespace kestrin::wem {

// A sink that keeps every entry logged while it lives, for tests and for programs that show
// what happened. Installed by the constructor, removed by the destructor. Thread-safe.
class RecordingSink {
 public:
  RecordingSink();
  ~RecordingSink();
  RecordingSink(const RecordingSink&) = delete;
  RecordingSink& operator=(const RecordingSink&) = delete;

  std::vector<Entry> entries() const;
  std::vector<Entry> fatals() const;
  std::vector<std::string> traceMessages() const;
  std::vector<std::string> fatalMessages() const;
  // Number of entries (of either kind) whose message equals text.
  int count(const std::string& text) const;
  void clear();

  // Waits until an entry with the message text has arrived; false after the timeout.
  bool waitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void record(const Entry& entry);

  mutable dovrel::quon::Mutex mutex_;
  mutable dovrel::quon::CondVar arrived_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
  std::uint64_t id_;
};

}  // namespace kestrin::wem
