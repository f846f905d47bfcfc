#include "stores/etcd_serving.h"

#include <time.h>

#include <memory>
#include <ostream>

#include "admin_protocol/address_list.h"
#include "stores/etcd_admin_store.h"

namespace kestrin::admin {

namespace {

// A standby follows the leadership key with a watch and reads it again when the key goes. The
// fallback: a watch is made anew at least this often, and after a stream that broke or an etcd
// that did not answer the standby pauses this long before it reads the key again.
constexpr std::chrono::seconds kWatchLifetime{10};
constexpr long kRetryPauseMs = 200;
// How long a standby's wait on its watch may keep a stop signal waiting.
constexpr std::chrono::milliseconds kSignalCheck{100};

// True when one of the (blocked) stop signals came within `ms` milliseconds.
bool StopSignalWithin(const sigset_t& stopSignals, long ms) {
  const timespec pause{ms / 1000, (ms % 1000) * 1000000};
  return sigtimedwait(&stopSignals, nullptr, &pause) > 0;
}

}  // namespace

EtcdActive::EtcdActive(std::unique_ptr<EtcdClient> client,
                       std::unique_ptr<EtcdLeadership> leadership, std::string prefix)
    : client_(std::move(client)), leadership_(std::move(leadership)), prefix_(std::move(prefix)) {}

EtcdActive::~EtcdActive() = default;

std::unique_ptr<IAdminStore> EtcdActive::takeStore() {
  return std::make_unique<EtcdAdminStore>(*client_, prefix_, leadership_.get());
}

std::unique_ptr<EtcdActive> WaitUntilActive(const EtcdServeOptions& options,
                                            const sigset_t& stopSignals,
                                            std::function<void(const std::string&)> following,
                                            std::function<void(const std::string&)> lost,
                                            std::ostream& out, std::ostream& err) {
  ParseAddressList(options.endpoints);  // a bad list is named before anything waits
  if (options.prefix.empty() || options.prefix.back() != '/') {
    throw std::invalid_argument("the etcd prefix must end in '/': \"" + options.prefix + "\"");
  }
  auto client = std::make_unique<EtcdClient>(options.endpoints, options.tls);
  client->waitReachable(options.reachWithin);
  // Renewed at least four times per lease, at most every half second.
  const std::chrono::milliseconds renewEvery =
      std::min<std::chrono::milliseconds>(std::chrono::milliseconds(500), options.leaseTime / 4);
  auto leadership = std::make_unique<EtcdLeadership>(
      *client,
      EtcdLeadership::Options{options.prefix + "leader", options.identity, options.leaseTime,
                              renewEvery},
      std::move(lost));
  std::string shown;  // the holder last reported, so that a standby says each one once
  for (;;) {
    std::string holder;
    std::int64_t checkedAt = 0;
    try {
      if (leadership->tryAcquire(holder, &checkedAt)) break;
      if (holder != shown) {
        out << "standby: the active administration server is " << holder << std::endl;
        shown = holder;
        if (following) following(holder);
      }
    } catch (const std::exception& e) {
      err << "quon admin: standby: " << e.what() << std::endl;
      checkedAt = 0;
    }
    std::string ended;
    if (checkedAt > 0) {
      // Until the key is deleted (its holder's lease expired or was revoked): then at once.
      std::unique_ptr<EtcdKeyWatch> watch =
          client->watchDeletion(leadership->key(), checkedAt + 1, kWatchLifetime);
      EtcdKeyWatch::State state;
      while ((state = watch->wait(kSignalCheck, &ended)) == EtcdKeyWatch::State::WATCHING) {
        if (StopSignalWithin(stopSignals, 0)) return nullptr;
      }
      if (state == EtcdKeyWatch::State::DELETED || ended.empty()) continue;
      err << "quon admin: standby: " << ended << "; reading " << leadership->key() << " again"
          << std::endl;
    }
    if (StopSignalWithin(stopSignals, kRetryPauseMs)) return nullptr;
  }
  out << "active: holding " << options.prefix << "leader at etcd " << options.endpoints
      << std::endl;
  return std::make_unique<EtcdActive>(std::move(client), std::move(leadership), options.prefix);
}

}  // namespace kestrin::admin
