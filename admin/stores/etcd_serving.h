#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "stores/admin_store.h"
#include "stores/etcd_client.h"
#include "stores/etcd_leadership.h"

namespace kestrin::admin {

// The leadership lease when none is given (see admin/README.md for the measurements behind it):
// its proof share (EtcdLeadership::kProofShare) outlasts an election of etcd with its default
// timing, and the failover after the active server's death takes about this long plus etcd's
// own time.
inline constexpr std::chrono::seconds kDefaultLeaseTime{4};

struct EtcdServeOptions {
  std::string endpoints;          // "ADDRESS[,ADDRESS...]" of the etcd members
  std::string prefix = "/quon/";  // the installation's keys
  TlsFiles tls;                   // to etcd; none: plain connections
  std::string identity;           // who this server is, shown to the standbys
  std::chrono::seconds leaseTime{kDefaultLeaseTime};
  std::chrono::milliseconds reachWithin{10000};  // at the start
};

// An administration server on etcd while it is the active one: the connection, the leadership and
// the store. The store (takeStore) must be destroyed before this.
class EtcdActive {
 public:
  EtcdActive(std::unique_ptr<EtcdClient> client, std::unique_ptr<EtcdLeadership> leadership,
             std::string prefix);
  ~EtcdActive();
  EtcdActive(const EtcdActive&) = delete;
  EtcdActive& operator=(const EtcdActive&) = delete;

  std::unique_ptr<IAdminStore> takeStore();
  ILeadership* leadership() { return leadership_.get(); }
  // Ends every call to etcd at once, also those on their way: the leadership is lost.
  void abandon() { client_->abandon(); }

 private:
  std::unique_ptr<EtcdClient> client_;
  std::unique_ptr<EtcdLeadership> leadership_;
  const std::string prefix_;
};

// Connects to etcd (throws when no member answers within options.reachWithin) and waits as a
// standby until this server holds the leadership. Returns null when one of `stopSignals` (blocked
// by the caller) came first. `following` runs each time the standby finds another active server
// (its identity); `lost` runs once if the leadership is lost later.
std::unique_ptr<EtcdActive> WaitUntilActive(const EtcdServeOptions& options,
                                            const sigset_t& stopSignals,
                                            std::function<void(const std::string&)> following,
                                            std::function<void(const std::string&)> lost,
                                            std::ostream& out, std::ostream& err);

}  // namespace kestrin::admin
