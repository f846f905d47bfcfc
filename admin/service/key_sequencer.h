#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/thread_annotations.h"

namespace kestrin::admin {

// Runs the steps of one key one after the other, in the order they were given, and the steps of
// different keys independently. A step ends by calling the `done` it is given, at once or later
// from any thread (for example once a unit has answered); the next step of its key then starts.
// Waiting for a turn holds no thread and no lock: a key whose step waits long delays only the
// steps of that key.
//
// The administration server keys a unit's bitmap (owning unit, bitmap id): the owning unit sees
// the requests for one bitmap in the order in which their effects are recorded.
//
// Thread-safe. Its mutex is a leaf: steps run with no lock of the sequencer held. run() and done
// must be called with no lock held that a step takes.
class KeySequencer {
 public:
  using Key = std::pair<std::string, int>;
  using Done = std::function<void()>;
  using Step = std::function<void(Done done)>;

  KeySequencer() = default;
  KeySequencer(const KeySequencer&) = delete;
  KeySequencer& operator=(const KeySequencer&) = delete;

  // Starts the step now when the key is idle, else after the steps before it. `done` must be
  // called exactly once.
  void run(const Key& key, Step step) EXCLUDES(mutex_);
  // Whether some step of a key with this first part runs or waits.
  bool busy(const std::string& first) EXCLUDES(mutex_);
  // The second parts of the keys with this first part that have a step running or waiting.
  std::vector<int> busyKeys(const std::string& first) EXCLUDES(mutex_);

 private:
  struct Queue {
    std::deque<Step> steps;
    bool inStep = false;      // a drain loop runs a step on its stack
    bool doneInStep = false;  // that step called done before it returned
  };
  void drain(const Key& key) EXCLUDES(mutex_);
  void finished(const Key& key) EXCLUDES(mutex_);

  dovrel::quon::Mutex mutex_;
  // A key is present while one of its steps runs (the front) or waits.
  std::map<Key, Queue> queues_ GUARDED_BY(mutex_);
};

}  // namespace kestrin::admin
