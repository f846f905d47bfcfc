#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admin_protocol/transport.h"
#include "etcd_api.grpc.pb.h"
#include "interfaces/thread_annotations.h"
#include "stores/etcd_watch.h"

namespace kestrin::admin {

// A connection to an etcd cluster through its v3 gRPC API. One channel to the list of members
// (address_list.h): the first that accepts is used, the next one when it goes; every member
// forwards writes to the cluster's leader. Every call waits for a connection until its deadline
// and throws std::runtime_error naming the members and the cause; abandon() ends every call at
// once, also those on their way. Thread-safe; mutex_ is a leaf.
class EtcdClient {
 public:
  EtcdClient(const std::string& endpoints, const TlsFiles& tls,
             std::chrono::milliseconds callTimeout = std::chrono::seconds(10));
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  const std::string& endpoints() const { return endpoints_; }

  // Returns once a member answers a read; throws naming the members and the last failure when
  // none does within `within`.
  void waitReachable(std::chrono::milliseconds within);
  // Every key that starts with `prefix`, read at one revision in pages.
  std::vector<etcdserverpb::KeyValue> readPrefix(const std::string& prefix);
  // The key, or nothing when it does not exist.
  std::optional<etcdserverpb::KeyValue> get(const std::string& key);
  etcdserverpb::TxnResponse txn(const etcdserverpb::TxnRequest& request);
  // The key read once, linearizably (a quorum confirms that the answering member leads), within
  // `timeout`; the raft term of the answer with it.
  struct KeyRead {
    std::optional<etcdserverpb::KeyValue> key;
    std::uint64_t term = 0;
  };
  KeyRead readWithin(const std::string& key, std::chrono::milliseconds timeout);
  // A lease of `ttl` seconds; returns its id.
  std::int64_t grantLease(std::int64_t ttl);
  // Renews the lease once, within `timeout`: the seconds it has left (0 or less when it is gone)
  // and the raft term of the answer. Only a member that has a leader answers.
  struct Renewal {
    std::int64_t ttl = 0;
    std::uint64_t term = 0;
  };
  Renewal renew(std::int64_t lease, std::chrono::milliseconds timeout);
  std::int64_t keepAlive(std::int64_t lease, std::chrono::milliseconds timeout) {
    return renew(lease, timeout).ttl;
  }
  // Ends the lease and deletes its keys.
  void revokeLease(std::int64_t lease);
  // Watches `key` for its deletion at revision `fromRevision` or later, for at most `lifetime`.
  // REQUIRES: the watch ends before this client.
  std::unique_ptr<EtcdKeyWatch> watchDeletion(const std::string& key, std::int64_t fromRevision,
                                              std::chrono::milliseconds lifetime);

  // Every call on its way fails at once and every later one throws: a server that lost its
  // leadership waits for no transaction.
  void abandon() EXCLUDES(mutex_);

  // The end of the range of keys that start with `prefix`.
  static std::string PrefixEnd(const std::string& prefix);

 private:
  // A call's context, known to abandon() while the call runs.
  class Registered {
   public:
    Registered(EtcdClient& client, grpc::ClientContext& context);
    ~Registered();
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

   private:
    EtcdClient& client_;
    grpc::ClientContext& context_;
  };
  void checkNotAbandoned() EXCLUDES(mutex_);

  // Runs the call until it is answered, again while no member answers (one just went, or etcd
  // elects a new leader), until the call time is over. Every call here may run twice: its writes
  // set values, and the leadership's transaction recognises its own key.
  template <typename Call>
  grpc::Status retried(Call call);
  [[noreturn]] void fail(const std::string& what, const grpc::Status& status) const;

  const std::string endpoints_;
  const std::chrono::milliseconds callTimeout_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<etcdserverpb::KV::Stub> kv_;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease_;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch_;
  dovrel::quon::Mutex mutex_;
  std::set<grpc::ClientContext*> running_ GUARDED_BY(mutex_);
  bool abandoned_ GUARDED_BY(mutex_) = false;
};

}  // namespace kestrin::admin
