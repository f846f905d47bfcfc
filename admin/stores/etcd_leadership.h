#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "interfaces/thread_annotations.h"
#include "stores/etcd_client.h"
#include "stores/leadership.h"

namespace kestrin::admin {

// Which of the administration servers that share one etcd state is active: the one whose
// leadership key exists. The key is created only where it does not exist (a transaction on its
// create revision) and is bound to the holder's lease, which the holder renews; when the holder
// dies or loses etcd, the lease expires, etcd deletes the key and a standby creates it anew.
//
// Fencing, three ways:
//  - every write of the active server is a transaction that compares the key's create revision
//    with the one of this leadership (fence()), so a server whose key went writes nothing more;
//  - fencingToken() is that create revision: the service sends it with every request to a unit,
//    and a unit refuses one older than the newest it has seen;
//  - proven() says whether the server may answer at all. A renewal proves the lease alive for a
//    lease time from its sending only when a linearizable read of the key that follows it is
//    answered in the same raft term: then the renewal reached the cluster's real leader, not a
//    member cut off from the others that still believes it leads (such a member answers
//    renewals, but no read that needs a quorum). The server answers until kProofShare of the
//    lease time after the sending of the last renewal so proven; the rest of the lease (at least
//    the margin) covers a request on its way to a unit and clocks that run at different rates.
//    Once the proof is older, `lost` runs: the server stops listening and exits, well before a
//    standby can hold the key (that needs the lease to expire at etcd).
// Renewals go out every `renewEvery`, again after 0.1 s when one failed and at once when it was
// answered in another term (an election of etcd); each attempt has at most two renewal periods
// (0.5 s at least), as one forwarded to a leader that just went is never answered. So an election
// shorter than kProofShare of the lease, less a renewal period and an attempt, deposes no sound
// server.
//
// Thread-safe. `lost` runs at most once, on the renewing thread or on the one that calls
// fenceFailed() or deposed(), with no lock held. mutex_ is a leaf.
class EtcdLeadership final : public ILeadership {
 public:
  // The share of the lease time after a proven renewal's sending during which the server answers.
  static constexpr double kProofShare = 0.75;

  struct Options {
    std::string key;       // the leadership key, under the installation's prefix
    std::string identity;  // its value: who holds it (shown to the standbys)
    std::chrono::seconds ttl{4};
    std::chrono::milliseconds renewEvery{500};
  };

  EtcdLeadership(EtcdClient& client, Options options,
                 std::function<void(const std::string& why)> lost);
  // Stops renewing and revokes the lease: the key goes at once, a standby need not wait.
  ~EtcdLeadership() override;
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

  // ILeadership.
  bool proven() const override;
  std::int64_t fencingToken() const override;
  void deposed(const std::string& why) override EXCLUDES(mutex_);

 private:
  using Clock = std::chrono::steady_clock;
  // One renewal and the read after it. True when they prove the lease from `sent`; false when
  // they were answered in different terms (to be done again at once). Throws when etcd does not
  // answer in time; calls lose() when the lease or the key is gone.
  // Each call to etcd ends by `until` (at least 50 ms).
  bool prove(std::int64_t lease, Clock::time_point sent, Clock::time_point until) EXCLUDES(mutex_);
  // The renewer's loop; before the first proof it tries until `tryUntil`.
  void renew(Clock::time_point tryUntil) EXCLUDES(mutex_);
  void lose(const std::string& why) EXCLUDES(mutex_);

  EtcdClient& client_;
  const Options options_;
  const std::function<void(const std::string&)> lost_;
  mutable dovrel::quon::Mutex mutex_;
  dovrel::quon::CondVar wake_;
  std::int64_t lease_ GUARDED_BY(mutex_) = 0;
  bool held_ GUARDED_BY(mutex_) = false;
  bool lostCalled_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // The key's create revision while held, else -1; and until when the leadership is proven
  // (steady clock, in its ticks). Atomic: proven() runs on every call and takes no lock.
  std::atomic<std::int64_t> revision_{-1};
  std::atomic<Clock::rep> provenUntil_{0};
  std::thread renewer_;
};

}  // namespace kestrin::admin
