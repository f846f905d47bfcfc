#include "service/deadline_timer.h"

namespace kestrin::admin {

using dovrel::quon::Locked;
using dovrel::quon::Mutex;

DeadlineTimer::DeadlineTimer() : thread_([this] { run(); }) {}

DeadlineTimer::~DeadlineTimer() { stop(); }

DeadlineTimer::Id DeadlineTimer::at(Clock::time_point when, std::function<void()> action) {
  Locked<Mutex> lock(mutex_);
  Id id = nextId_++;
  bool earliest = actions_.empty() || when < actions_.begin()->first.first;
  actions_.emplace(std::make_pair(when, id), std::move(action));
  times_.emplace(id, when);
  if (earliest) changed_.notifyOne();
  return id;
}

void DeadlineTimer::cancel(Id id) {
  Locked<Mutex> lock(mutex_);
  auto found = times_.find(id);
  if (found == times_.end()) return;
  actions_.erase({found->second, id});
  times_.erase(found);
}

void DeadlineTimer::stop() {
  {
    Locked<Mutex> lock(mutex_);
    stopping_ = true;
    changed_.notifyOne();
  }
  if (thread_.joinable()) thread_.join();
}

void DeadlineTimer::run() {
  Locked<Mutex> lock(mutex_);
  while (!stopping_) {
    if (actions_.empty()) {
      changed_.wait(mutex_);
      continue;
    }
    auto first = actions_.begin();
    // A copy: the entry may be cancelled while the wait has the lock released.
    const Clock::time_point when = first->first.first;
    if (Clock::now() < when) {
      changed_.waitUntil(mutex_, when);
      continue;
    }
    std::function<void()> action = std::move(first->second);
    times_.erase(first->first.second);
    actions_.erase(first);
    {
      // Also what the action holds goes without the lock.
      dovrel::quon::Unlocked<Mutex> unlocked(mutex_);
      action();
      action = nullptr;
    }
  }
}

}  // namespace kestrin::admin
