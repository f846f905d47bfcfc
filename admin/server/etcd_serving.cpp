/*
 * Brings up an administration server on etcd and holds it back until it has the leadership.
 * WaitUntilActive checks the options, connects, then tries for the leadership key every 200 ms
 * until it wins or a stop signal arrives. The client and the leadership then pass into an
 * EtcdActive, which makes stores that use both.
 */
#include "etcd_serving.h"

#include <time.h>

#include <ostream>

#include "address_list.h"
#include "etcd_admin_store.h"

namespace kestrin::iface::tolmi::grpcadmin {

namespace {

// How often a standby asks whether the leadership key is free.
constexpr long kStandbyPollMs = 200;

}  // namespace

EtcdActive::EtcdActive(std::unique_ptr<EtcdClient> client,
                       std::unique_ptr<EtcdLeadership> leadership, std::string prefix)
    : client_(std::move(client)), leadership_(std::move(leadership)), prefix_(std::move(prefix)) {}

EtcdActive::~EtcdActive() = default;

// The store gets the client by reference and the leadership as a raw pointer; both stay owned
// here, so this object must outlive the store.
std::unique_ptr<IAdminStore> EtcdActive::takeStore() {
  return std::make_unique<EtcdAdminStore>(*client_, prefix_, leadership_.get());
}

std::unique_ptr<EtcdActive> WaitUntilActive(const EtcdServeOptions& options,
                                            const sigset_t& stopSignals,
                                            std::function<void(const std::string&)> lost,
                                            std::ostream& out, std::ostream& err) {
  ParseAddressList(options.endpoints);  // a bad list is named before anything waits
  if (options.prefix.empty() || options.prefix.back() != '/') {
    throw std::invalid_argument("the etcd prefix must end in '/': \"" + options.prefix + "\"");
  }
  auto client = std::make_unique<EtcdClient>(options.endpoints, options.tls);
  client->waitReachable(options.reachWithin);
  // Declared after the client it refers to, so on an early return or a throw it is destroyed
  // first, while the client still exists.
  auto leadership = std::make_unique<EtcdLeadership>(
      *client,
      EtcdLeadership::Options{options.prefix + "leader", options.identity, options.leaseTime},
      std::move(lost));
  std::string shown;  // the holder last reported, so that a standby says each one once
  for (;;) {
    std::string holder;
    try {
      if (leadership->tryAcquire(holder)) break;
      if (holder != shown) {
        out << "standby: the active administration server is " << holder << std::endl;
        shown = holder;
      }
    } catch (const std::exception& e) {
      err << "quon admin: standby: " << e.what() << std::endl;
    }
    const timespec pause{0, kStandbyPollMs * 1000000};
    // Serves as both the pause and the stop check. The signals must be blocked in the calling
    // thread. A timeout gives -1 and leads to the next try; a signal gives its positive number,
    // and null tells the caller to end without serving.
    if (sigtimedwait(&stopSignals, nullptr, &pause) > 0) return nullptr;
  }
  out << "active: holding " << options.prefix << "leader at etcd " << options.endpoints
      << std::endl;
  return std::make_unique<EtcdActive>(std::move(client), std::move(leadership), options.prefix);
}

}  // namespace kestrin::iface::tolmi::grpcadmin
