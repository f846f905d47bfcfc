/*
 * Sends closes and releases from one thread, which holds a chain of waiting endings for each
 * bitmap and lets one of a chain be on its way at a time. Callers append to a chain, the thread
 * starts the call for its front, and the call's outcome comes back through a queue to the same
 * thread, which then drops the front or keeps it for another try. One condition variable serves
 * the callers, the waiters and the thread.
 */
#include "remote_endings.h"

#include <optional>
#include <vector>

namespace kestrin::iface::tolmi::grpcadmin {

using dovrel::quon::Locked;
using dovrel::quon::Mutex;

namespace {

// A pause before an ending that could not be sent is tried again: the unit registers again
// meanwhile.
constexpr std::chrono::milliseconds kRetryPause{100};

}  // namespace

RemoteEndings::RemoteEndings(Send send, Failed failed)
    : send_(std::move(send)), failed_(std::move(failed)), thread_([this] { run(); }) {}

RemoteEndings::~RemoteEndings() { stop(); }

void RemoteEndings::add(Ending ending) {
  Locked<Mutex> lock(mutex_);
  changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return stopping_ || count_ < kMaxWaiting; });
  if (stopping_) return;
  const Clock::time_point now = Clock::now();
  // The key is copied out before the ending is moved into its chain.
  Key key{ending.ripUnitId, ending.bitmapId};
  chains_[key].waiting.push_back(Queued{std::move(ending), now, now});
  ++count_;
  changed_.notifyAll();
}

void RemoteEndings::flush(int bitmapId, const std::string& ripUnitId) {
  Locked<Mutex> lock(mutex_);
  const Key key{ripUnitId, bitmapId};
  // The result of the wait is not passed on: after kRetryFor the caller goes on even if an ending
  // is still there.
  changed_.waitFor(mutex_, kRetryFor,
                   [&]() REQUIRES(mutex_) { return stopping_ || chains_.count(key) == 0; });
}

bool RemoteEndings::drain(std::chrono::milliseconds within) {
  Locked<Mutex> lock(mutex_);
  return changed_.waitFor(mutex_, within, [&]() REQUIRES(mutex_) { return count_ == 0; });
}

std::size_t RemoteEndings::count() {
  Locked<Mutex> lock(mutex_);
  return count_;
}

void RemoteEndings::stop() {
  {
    Locked<Mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // What waits is dropped; the administration server ends it when the session ends.
    for (auto it = chains_.begin(); it != chains_.end();) {
      Chain& chain = it->second;
      // The front of a chain on its way must stay, because settle() looks up the chain and its
      // front when the call comes back.
      const std::size_t keep = chain.onItsWay ? 1 : 0;  // the front, on its way
      count_ -= chain.waiting.size() - keep;
      chain.waiting.resize(keep);
      it = keep ? std::next(it) : chains_.erase(it);
    }
    changed_.notifyAll();
  }
  // The thread ends once the calls on their way have called back: this object lives until then.
  if (thread_.joinable()) thread_.join();
}

void RemoteEndings::run() {
  for (;;) {
    std::vector<std::pair<Key, Ending>> ready;
    std::vector<std::pair<Ending, grpc::Status>> failures;
    {
      Locked<Mutex> lock(mutex_);
      for (;;) {
        // Outcomes are settled before the chains are looked at, so the next ending of a bitmap can
        // go out in the same round.
        while (!finished_.empty()) {
          Finished finished = std::move(finished_.front());
          finished_.pop_front();
          if (std::optional<Ending> failed = settle(finished)) {
            failures.emplace_back(std::move(*failed), finished.status);
          }
        }
        if (stopping_ && onTheirWay_ == 0) return;
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto& [key, chain] : chains_) {
          if (stopping_ || chain.onItsWay || chain.waiting.empty()) continue;
          const Queued& front = chain.waiting.front();
          if (front.notBefore <= now) {
            chain.onItsWay = true;
            ++onTheirWay_;
            ready.emplace_back(key, front.ending);
          } else {
            next = std::min(next, front.notBefore);
          }
        }
        if (!ready.empty() || !failures.empty()) break;
        if (next == Clock::time_point::max()) {
          changed_.wait(mutex_);
        } else {
          changed_.waitUntil(mutex_, next);
        }
      }
    }
    for (auto& [ending, status] : failures) {
      if (failed_) failed_(ending, status);
    }
    for (auto& [key, ending] : ready) {
      // Sent with the lock given up, since send_ may call back at once on this thread and
      // finishedCall() takes mutex_.
      send_(ending, [this, key = key](Outcome outcome, const grpc::Status& status) {
        finishedCall({key, outcome, status});
      });
    }
  }
}

void RemoteEndings::finishedCall(Finished finished) {
  Locked<Mutex> lock(mutex_);
  finished_.push_back(std::move(finished));
  changed_.notifyAll();
}

std::optional<RemoteEndings::Ending> RemoteEndings::settle(const Finished& finished) {
  --onTheirWay_;
  changed_.notifyAll();
  Chain& chain = chains_.find(finished.key)->second;
  chain.onItsWay = false;
  Queued& front = chain.waiting.front();
  const Clock::time_point now = Clock::now();
  // Given at 0 s, an ending that comes back with RETRY at 29 s is tried again at 29.1 s; at 30 s
  // it counts as failed. It stays at the front meanwhile, so later endings of its bitmap cannot
  // overtake it.
  if (finished.outcome == Outcome::RETRY && !stopping_ && now - front.given < kRetryFor) {
    front.notBefore = now + kRetryPause;
    return std::nullopt;
  }
  std::optional<Ending> failure;
  // Once stopping, a failed ending is dropped without a report.
  if (finished.outcome != Outcome::DONE && !stopping_) failure = front.ending;
  chain.waiting.pop_front();
  --count_;
  if (chain.waiting.empty()) chains_.erase(finished.key);
  return failure;
}

}  // namespace kestrin::iface::tolmi::grpcadmin
