#include "etcd_leadership.h"

#include <stdexcept>

namespace kestrin::iface::tolmi::grpcadmin {

using dovrel::quon::Locked;
using dovrel::quon::Mutex;
using Clock = std::chrono::steady_clock;

EtcdLeadership::EtcdLeadership(EtcdClient& client, Options options,
                               std::function<void(const std::string&)> lost)
    : client_(client), options_(std::move(options)), lost_(std::move(lost)) {}

EtcdLeadership::~EtcdLeadership() {
  std::int64_t lease = 0;
  {
    Locked<Mutex> lock(mutex_);
    stopping_ = true;
    lease = lease_;
    wake_.notifyAll();
  }
  if (renewer_.joinable()) renewer_.join();
  if (lease == 0) return;
  try {
    client_.revokeLease(lease);
  } catch (const std::exception&) {
    // Unreachable etcd: the lease expires by itself.
  }
}

bool EtcdLeadership::tryAcquire(std::string& holder, std::int64_t* checkedAt) {
  std::int64_t lease = 0;
  {
    Locked<Mutex> lock(mutex_);
    if (held_) {
      holder = options_.identity;
      return true;
    }
    if (lostCalled_) throw std::logic_error("a lost leadership is not taken again");
    lease = lease_;
  }
  // A standby's lease may have expired while etcd was out of reach: it takes a new one.
  if (lease != 0 && client_.keepAlive(lease, std::chrono::seconds(5)) <= 0) lease = 0;
  if (lease == 0) {
    lease = client_.grantLease(options_.ttl.count());
    Locked<Mutex> lock(mutex_);
    lease_ = lease;
  }
  etcdserverpb::TxnRequest request;
  etcdserverpb::Compare* absent = request.add_compare();
  absent->set_key(options_.key);
  absent->set_target(etcdserverpb::Compare::CREATE);
  absent->set_result(etcdserverpb::Compare::EQUAL);
  absent->set_create_revision(0);
  etcdserverpb::PutRequest* put = request.add_success()->mutable_request_put();
  put->set_key(options_.key);
  put->set_value(options_.identity);
  put->set_lease(lease);
  etcdserverpb::RangeRequest* read = request.add_failure()->mutable_request_range();
  read->set_key(options_.key);
  etcdserverpb::TxnResponse response = client_.txn(request);
  std::int64_t created = response.header().revision();  // the put's revision
  if (!response.succeeded()) {
    holder.clear();
    if (response.responses_size() == 1 && response.responses(0).response_range().kvs_size() == 1) {
      const etcdserverpb::KeyValue& key = response.responses(0).response_range().kvs(0);
      holder = key.value();
      created = key.create_revision();
      // A transaction that was run again after its answer got lost finds its own key.
      if (key.lease() == lease) response.set_succeeded(true);
    }
  }
  if (!response.succeeded()) {
    if (checkedAt) *checkedAt = response.header().revision();
    return false;
  }
  Locked<Mutex> lock(mutex_);
  held_ = true;
  revision_ = created;
  holder = options_.identity;
  renewer_ = std::thread([this] { renew(); });
  return true;
}

bool EtcdLeadership::held() const {
  Locked<Mutex> lock(mutex_);
  return held_;
}

etcdserverpb::Compare EtcdLeadership::fence() const {
  etcdserverpb::Compare compare;
  compare.set_key(options_.key);
  compare.set_target(etcdserverpb::Compare::CREATE);
  compare.set_result(etcdserverpb::Compare::EQUAL);
  Locked<Mutex> lock(mutex_);
  // Not held: no key has create revision -1, the comparison fails.
  compare.set_create_revision(held_ ? revision_ : -1);
  return compare;
}

void EtcdLeadership::fenceFailed() {
  lose("the leadership key " + options_.key + " is not this server's any more");
}

void EtcdLeadership::lose(const std::string& why) {
  {
    Locked<Mutex> lock(mutex_);
    held_ = false;
    if (lostCalled_ || stopping_) return;
    lostCalled_ = true;
  }
  if (lost_) lost_(why);
}

void EtcdLeadership::renew() {
  // Renewed four times per lease time; the lease counts from etcd's receipt of a renewal, which
  // comes after its sending, so a lease time after the last renewal that got through is a safe
  // moment to give up.
  const auto period = std::chrono::duration_cast<Clock::duration>(options_.ttl) / 4;
  Clock::time_point renewed = Clock::now();
  for (;;) {
    std::int64_t lease = 0;
    {
      Locked<Mutex> lock(mutex_);
      wake_.waitUntil(mutex_, Clock::now() + period,
                      [this]() REQUIRES(mutex_) { return stopping_ || !held_; });
      if (stopping_ || !held_) return;
      lease = lease_;
    }
    const Clock::time_point sent = Clock::now();
    std::string failure;
    try {
      // Bounded by the lease time that is left, so a silent etcd is noticed in time.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(renewed + options_.ttl - sent);
      if (client_.keepAlive(lease, std::max(left, std::chrono::milliseconds(50))) <= 0) {
        failure = "the leadership lease " + std::to_string(lease) + " expired";
      } else {
        renewed = sent;
        // The key itself may have gone (deleted by hand): then this server is not active.
        std::optional<etcdserverpb::KeyValue> key = client_.get(options_.key);
        std::int64_t revision = 0;
        {
          Locked<Mutex> lock(mutex_);
          revision = revision_;
        }
        if (key && key->create_revision() == revision) continue;
        failure = "the leadership key " + options_.key + " is not this server's any more";
      }
    } catch (const std::exception& e) {
      if (Clock::now() - renewed < options_.ttl) continue;
      failure = std::string("no renewal of the leadership lease got through for ") +
                std::to_string(options_.ttl.count()) + " s: " + e.what();
    }
    lose(failure);
    return;
  }
}

}  // namespace kestrin::iface::tolmi::grpcadmin
