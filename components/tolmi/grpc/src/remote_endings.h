#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "interfaces/thread_annotations.h"

namespace kestrin::iface::tolmi::grpcadmin {

// The closes and releases of other units' bitmaps, sent in the background so that a remote read
// does not wait for them: the owning unit needs them, the reader does not. Those of one bitmap go
// out one after the other, in the order given (the administration server runs them in that
// order); those of different bitmaps at once.
//
// An ending that could not reach the administration server's logic (no session, or a session it
// does not know any more: the unit is registering again) is sent again once the unit has a
// session, until kRetryFor after it was given; any other failure goes to `failed`, once.
//
// Thread-safe. Its mutex is a leaf: `send` and `failed` run on its own thread with no lock of it
// held; a call's `done`, which may run on any thread, only hands the outcome over to that thread.
class RemoteEndings {
 public:
  struct Ending {
    int bitmapId = 0;
    std::string ripUnitId;  // the owning unit
    bool release = false;   // false: a close
  };
  // Whether a failed attempt may be made again: nothing of it was done.
  enum class Outcome { DONE, RETRY, FAILED };
  // Starts one call; `done` is called once, from any thread, with the outcome and the status.
  using Send = std::function<void(const Ending& ending,
                                  std::function<void(Outcome, const grpc::Status&)> done)>;
  using Failed = std::function<void(const Ending& ending, const grpc::Status& status)>;

  static constexpr std::size_t kMaxWaiting = 1024;  // beyond, add() waits
  static constexpr std::chrono::seconds kRetryFor{30};

  RemoteEndings(Send send, Failed failed);
  // stop().
  ~RemoteEndings();
  RemoteEndings(const RemoteEndings&) = delete;
  RemoteEndings& operator=(const RemoteEndings&) = delete;

  // Queues the ending behind the others of its bitmap; waits while kMaxWaiting wait.
  void add(Ending ending) EXCLUDES(mutex_);
  // Waits until no ending of this bitmap waits or is on its way (at most kRetryFor).
  void flush(int bitmapId, const std::string& ripUnitId) EXCLUDES(mutex_);
  // Waits up to `within` until no ending waits or is on its way; true when none does.
  bool drain(std::chrono::milliseconds within) EXCLUDES(mutex_);
  // Sends nothing more; what waits is dropped, calls on their way finish by themselves.
  // Waits for those calls' completions.
  void stop() EXCLUDES(mutex_);
  // Endings waiting or on their way.
  std::size_t count() EXCLUDES(mutex_);

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<std::string, int>;
  struct Queued {
    Ending ending;
    Clock::time_point given;
    Clock::time_point notBefore;
  };
  struct Chain {
    std::deque<Queued> waiting;
    bool onItsWay = false;
  };

  struct Finished {
    Key key;
    Outcome outcome;
    grpc::Status status;
  };
  void run() EXCLUDES(mutex_);
  // The outcome of a call, handed over by its `done`.
  void finishedCall(Finished finished) EXCLUDES(mutex_);
  // On the endings' thread: what a call's outcome means for its chain; returns the ending to
  // report as failed, if any.
  std::optional<Ending> settle(const Finished& finished) REQUIRES(mutex_);

  const Send send_;
  const Failed failed_;
  dovrel::quon::Mutex mutex_;
  dovrel::quon::CondVar changed_;
  std::map<Key, Chain> chains_ GUARDED_BY(mutex_);  // a key is present while it has endings
  std::deque<Finished> finished_ GUARDED_BY(mutex_);
  std::size_t count_ GUARDED_BY(mutex_) = 0;  // endings waiting or on their way
  std::size_t onTheirWay_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace kestrin::iface::tolmi::grpcadmin
