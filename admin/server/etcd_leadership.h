#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "etcd_client.h"
#include "interfaces/thread_annotations.h"

namespace kestrin::iface::tolmi::grpcadmin {

// Which of the administration servers that share one etcd state is active: the one whose
// leadership key exists. The key is created only where it does not exist (a transaction on its
// create revision) and is bound to the holder's lease, which the holder renews; when the holder
// dies or loses etcd, the lease expires, etcd deletes the key and a standby creates it anew.
//
// Fencing: every write of the active server is a transaction that compares the key's create
// revision with the one of this leadership (fence()), so a server that still believes it is
// active after its key went (it was stopped, or cut off from etcd) cannot write any more. It
// also stops by itself: once no renewal got through for a whole lease time, or the key is found
// gone or made anew by another, `lost` runs.
//
// Thread-safe. `lost` runs at most once, on the renewing thread or on the one that calls
// fenceFailed(), with no lock held. mutex_ is a leaf.
class EtcdLeadership {
 public:
  struct Options {
    std::string key;       // the leadership key, under the installation's prefix
    std::string identity;  // its value: who holds it (shown to the standbys)
    std::chrono::seconds ttl{2};
  };

  EtcdLeadership(EtcdClient& client, Options options,
                 std::function<void(const std::string& why)> lost);
  // Stops renewing and revokes the lease: the key goes at once, a standby need not wait.
  ~EtcdLeadership();
  EtcdLeadership(const EtcdLeadership&) = delete;
  EtcdLeadership& operator=(const EtcdLeadership&) = delete;

  // Tries once to take the leadership; true when this server holds it now (then the lease is
  // renewed until it is lost). `holder` receives the identity of the one that holds it, and
  // `checkedAt` (if given), when another holds it, the store's revision at which that was found:
  // a watch from the next revision sees the key go. Throws when etcd does not answer, and
  // std::logic_error once the leadership was lost.
  bool tryAcquire(std::string& holder, std::int64_t* checkedAt = nullptr) EXCLUDES(mutex_);
  const std::string& key() const { return options_.key; }
  bool held() const EXCLUDES(mutex_);
  // The comparison that every write of the holder carries.
  etcdserverpb::Compare fence() const EXCLUDES(mutex_);
  // A fenced write failed: the key is not this leadership's any more.
  void fenceFailed() EXCLUDES(mutex_);

 private:
  void renew() EXCLUDES(mutex_);
  void lose(const std::string& why) EXCLUDES(mutex_);

  EtcdClient& client_;
  const Options options_;
  const std::function<void(const std::string&)> lost_;
  mutable dovrel::quon::Mutex mutex_;
  dovrel::quon::CondVar wake_;
  std::int64_t lease_ GUARDED_BY(mutex_) = 0;
  std::int64_t revision_ GUARDED_BY(mutex_) = 0;  // the key's create revision while held
  bool held_ GUARDED_BY(mutex_) = false;
  bool lostCalled_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread renewer_;
};

}  // namespace kestrin::iface::tolmi::grpcadmin
