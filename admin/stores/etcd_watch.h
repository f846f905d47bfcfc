#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "etcd_api.grpc.pb.h"
#include "interfaces/thread_annotations.h"

namespace kestrin::admin {

// Follows one key through etcd's Watch API until it is deleted. The watch starts at a revision,
// so that after a read at revision R a watch from R + 1 sees every later deletion, also one that
// came before the watch itself started (etcd replays its history). The stream lives at most
// `lifetime`; it ends sooner when its connection goes, when the member it talks to has no leader
// (it is asked to require one), or when the history from the revision has been compacted. The
// watcher then reads the key again and watches anew. Thread-safe; mutex_ is a leaf.
class EtcdKeyWatch {
 public:
  enum class State {
    WATCHING,  // the key has not been seen deleted
    DELETED,   // a deletion of the key at or after the revision
    ENDED,     // the stream ended first: nothing is known
  };

  EtcdKeyWatch(etcdserverpb::Watch::Stub& stub, const std::string& key, std::int64_t fromRevision,
               std::chrono::milliseconds lifetime);
  // Ends the stream and waits for its reader.
  ~EtcdKeyWatch();
  EtcdKeyWatch(const EtcdKeyWatch&) = delete;
  EtcdKeyWatch& operator=(const EtcdKeyWatch&) = delete;

  // Waits up to `within` while the state is WATCHING; returns the state. For ENDED, `why` (if
  // given) receives the cause, empty when the stream's lifetime was over.
  State wait(std::chrono::milliseconds within, std::string* why = nullptr) EXCLUDES(mutex_);

 private:
  void follow(etcdserverpb::Watch::Stub& stub, etcdserverpb::WatchCreateRequest request);
  void settle(State state, const std::string& why) EXCLUDES(mutex_);

  grpc::ClientContext context_;  // its TryCancel is safe from any thread
  // When the lifetime is over; set before the reader starts, read only by it.
  std::chrono::system_clock::time_point end_;
  mutable dovrel::quon::Mutex mutex_;
  dovrel::quon::CondVar changed_;
  State state_ GUARDED_BY(mutex_) = State::WATCHING;
  std::string why_ GUARDED_BY(mutex_);
  std::thread reader_;  // the only user of the stream
};

}  // namespace kestrin::admin
