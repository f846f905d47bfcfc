#include "service/key_sequencer.h"

#include <atomic>
#include <limits>
#include <memory>

namespace kestrin::admin {

using dovrel::quon::Locked;
using dovrel::quon::Mutex;

void KeySequencer::run(const Key& key, Step step) {
  {
    Locked<Mutex> lock(mutex_);
    auto [entry, added] = queues_.try_emplace(key);
    entry->second.steps.push_back(std::move(step));
    if (!added) return;  // a step of the key runs; this one follows
  }
  drain(key);
}

bool KeySequencer::busy(const std::string& first) {
  Locked<Mutex> lock(mutex_);
  auto found = queues_.lower_bound({first, std::numeric_limits<int>::min()});
  return found != queues_.end() && found->first.first == first;
}

std::vector<int> KeySequencer::busyKeys(const std::string& first) {
  Locked<Mutex> lock(mutex_);
  std::vector<int> keys;
  for (auto it = queues_.lower_bound({first, std::numeric_limits<int>::min()});
       it != queues_.end() && it->first.first == first; ++it) {
    keys.push_back(it->first.second);
  }
  return keys;
}

// Runs the front step of the key; continues with the next one as long as steps end before they
// return, so that a long chain of quick steps does not grow the stack.
void KeySequencer::drain(const Key& key) {
  for (;;) {
    Step step;
    {
      Locked<Mutex> lock(mutex_);
      Queue& queue = queues_.at(key);
      step = std::move(queue.steps.front());
      queue.inStep = true;
      queue.doneInStep = false;
    }
    auto called = std::make_shared<std::atomic<bool>>(false);
    step([this, key, called] {
      if (!called->exchange(true)) finished(key);
    });
    step = nullptr;
    Locked<Mutex> lock(mutex_);
    Queue& queue = queues_.at(key);
    queue.inStep = false;
    if (!queue.doneInStep) return;  // the step goes on; its done starts the next one
    queue.steps.pop_front();
    if (queue.steps.empty()) {
      queues_.erase(key);
      return;
    }
  }
}

void KeySequencer::finished(const Key& key) {
  {
    Locked<Mutex> lock(mutex_);
    Queue& queue = queues_.at(key);
    if (queue.inStep) {
      queue.doneInStep = true;  // the drain loop that runs the step goes on
      return;
    }
    queue.steps.pop_front();
    if (queue.steps.empty()) {
      queues_.erase(key);
      return;
    }
  }
  drain(key);
}

}  // namespace kestrin::admin
