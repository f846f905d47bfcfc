#include "stores/etcd_leadership.h"

#include <algorithm>
#include <stdexcept>

namespace kestrin::admin {

using dovrel::quon::Locked;
using dovrel::quon::Mutex;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// After a renewal or a read that failed, the next try.
constexpr milliseconds kRetryPause{100};

using Clock = std::chrono::steady_clock;

// How long a proven renewal lets the server answer.
Clock::duration ProofSpan(Clock::duration ttl) {
  return duration_cast<Clock::duration>(ttl * EtcdLeadership::kProofShare);
}

Clock::time_point FromTicks(Clock::rep ticks) { return Clock::time_point{Clock::duration(ticks)}; }

// The bound of one call to etcd: the time left until `until` (at least 50 ms), and at most
// `attempt`. A renewal that a member forwarded to a leader that just went is never answered: the
// next attempt reaches the leader elected meanwhile.
milliseconds Left(Clock::time_point until, milliseconds attempt) {
  return std::clamp(duration_cast<milliseconds>(until - Clock::now()), milliseconds(50),
                    std::max(attempt, milliseconds(50)));
}

}  // namespace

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
  {
    Locked<Mutex> lock(mutex_);
    held_ = true;
    revision_ = created;
    holder = options_.identity;
  }
  // Proven before the server answers anything; the renewer proves it again and again, and gives
  // up when it has not for as long as a proof would last.
  const Clock::time_point acquired = Clock::now();
  const Clock::time_point tryUntil = acquired + ProofSpan(options_.ttl);
  for (int attempt = 0; attempt < 3 && held() && Clock::now() < tryUntil; ++attempt) {
    try {
      if (prove(lease, Clock::now(), tryUntil)) break;
    } catch (const std::exception&) {
      // Until the leadership is proven the server answers nothing.
    }
  }
  Locked<Mutex> lock(mutex_);
  if (held_) renewer_ = std::thread([this, tryUntil] { renew(tryUntil); });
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
  compare.set_create_revision(held_ ? revision_.load() : -1);
  return compare;
}

void EtcdLeadership::fenceFailed() {
  lose("the leadership key " + options_.key + " is not this server's any more");
}

bool EtcdLeadership::proven() const {
  return Clock::now().time_since_epoch().count() < provenUntil_.load();
}

std::int64_t EtcdLeadership::fencingToken() const { return revision_.load(); }

void EtcdLeadership::deposed(const std::string& why) { lose(why); }

void EtcdLeadership::lose(const std::string& why) {
  provenUntil_ = 0;  // from now on nothing is answered
  {
    Locked<Mutex> lock(mutex_);
    held_ = false;
    wake_.notifyAll();
    if (lostCalled_ || stopping_) return;
    lostCalled_ = true;
  }
  if (lost_) lost_(why);
}

bool EtcdLeadership::prove(std::int64_t lease, Clock::time_point sent, Clock::time_point until) {
  const milliseconds attempt = std::max(2 * options_.renewEvery, milliseconds(500));
  const EtcdClient::Renewal renewal = client_.renew(lease, Left(until, attempt));
  if (renewal.ttl <= 0) {
    lose("the leadership lease " + std::to_string(lease) + " expired");
    return false;
  }
  const EtcdClient::KeyRead read = client_.readWithin(options_.key, Left(until, attempt));
  if (!read.key || read.key->create_revision() != revision_.load()) {
    lose("the leadership key " + options_.key + " is not this server's any more");
    return false;
  }
  // Another term: the renewal may have gone to a member that led before the read's leader.
  if (read.term != renewal.term) return false;
  const auto ttl = std::min<Clock::duration>(options_.ttl, std::chrono::seconds(renewal.ttl));
  const Clock::rep proof = (sent + ProofSpan(ttl)).time_since_epoch().count();
  Clock::rep known = provenUntil_.load();
  while (proof > known && !provenUntil_.compare_exchange_weak(known, proof)) {
  }
  return true;
}

void EtcdLeadership::renew(Clock::time_point tryUntil) {
  Clock::time_point next = Clock::now() + options_.renewEvery;
  std::string lastFailure;
  // Renewals are made while the last proof (or, before the first, the acquisition) lasts.
  auto limit = [&] { return std::max(FromTicks(provenUntil_.load()), tryUntil); };
  for (;;) {
    std::int64_t lease = 0;
    {
      Locked<Mutex> lock(mutex_);
      wake_.waitUntil(mutex_, std::min(next, limit()),
                      [this]() REQUIRES(mutex_) { return stopping_ || !held_; });
      if (stopping_ || !held_) return;
      lease = lease_;
    }
    const Clock::time_point sent = Clock::now();
    if (sent < limit()) {
      try {
        if (prove(lease, sent, limit())) {
          next = sent + options_.renewEvery;
          lastFailure.clear();
        } else {
          next = Clock::now();  // answered in two terms: at once again
        }
      } catch (const std::exception& e) {
        lastFailure = e.what();
        next = Clock::now() + kRetryPause;
      }
    }
    if (!held()) return;  // prove() found the lease or the key gone
    if (Clock::now() >= limit()) {
      const auto span = duration_cast<milliseconds>(ProofSpan(options_.ttl));
      lose("no renewal of the leadership lease was confirmed by a quorum of etcd within " +
           std::to_string(span.count() / 1000.0).substr(0, 4) + " s" +
           (lastFailure.empty() ? std::string() : ": " + lastFailure));
      return;
    }
  }
}

}  // namespace kestrin::admin
