#include "stores/etcd_client.h"

#include <stdexcept>
#include <thread>

namespace kestrin::admin {

namespace {

// Keys per page of a read: a page stays far below the 4 MiB a message may have.
constexpr std::int64_t kPageKeys = 256;
// One attempt of a call. A member that forwarded the call to a leader that just went never
// answers it; the next attempt, a second later, reaches the leader elected meanwhile (etcd elects
// one within one to two election timeouts).
constexpr std::chrono::milliseconds kAttemptTimeout{1000};

}  // namespace

EtcdClient::EtcdClient(const std::string& endpoints, const TlsFiles& tls,
                       std::chrono::milliseconds callTimeout)
    : endpoints_(endpoints),
      callTimeout_(callTimeout),
      channel_(MakeChannel(endpoints, tls, ListUse::kFirstThatAccepts)),
      kv_(etcdserverpb::KV::NewStub(channel_)),
      lease_(etcdserverpb::Lease::NewStub(channel_)),
      watch_(etcdserverpb::Watch::NewStub(channel_)) {}

EtcdClient::Registered::Registered(EtcdClient& client, grpc::ClientContext& context)
    : client_(client), context_(context) {
  dovrel::quon::Locked<dovrel::quon::Mutex> lock(client_.mutex_);
  if (client_.abandoned_) context_.TryCancel();
  client_.running_.insert(&context_);
}

EtcdClient::Registered::~Registered() {
  dovrel::quon::Locked<dovrel::quon::Mutex> lock(client_.mutex_);
  client_.running_.erase(&context_);
}

void EtcdClient::abandon() {
  dovrel::quon::Locked<dovrel::quon::Mutex> lock(mutex_);
  abandoned_ = true;
  for (grpc::ClientContext* context : running_) context->TryCancel();
}

void EtcdClient::checkNotAbandoned() {
  dovrel::quon::Locked<dovrel::quon::Mutex> lock(mutex_);
  if (abandoned_) {
    throw std::runtime_error("etcd at " + endpoints_ + ": not asked any more: this server stops");
  }
}

template <typename Call>
grpc::Status EtcdClient::retried(Call call) {
  const auto deadline = std::chrono::system_clock::now() + callTimeout_;
  for (;;) {
    checkNotAbandoned();
    grpc::ClientContext context;
    // A member that forwarded the call to a leader that just died never answers: each attempt
    // has a part of the time, and the next one goes to the leader elected meanwhile.
    context.set_deadline(std::min(deadline, DeadlineIn(kAttemptTimeout)));
    // A member that is just gone is not a failure: the call waits for the next one to accept.
    context.set_wait_for_ready(true);
    grpc::Status status;
    {
      Registered registered(*this, context);
      status = call(context);
    }
    const bool again = status.error_code() == grpc::StatusCode::UNAVAILABLE ||
                       status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
    if (!again || std::chrono::system_clock::now() + std::chrono::milliseconds(100) >= deadline) {
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void EtcdClient::fail(const std::string& what, const grpc::Status& status) const {
  throw std::runtime_error("etcd at " + endpoints_ + ": cannot " + what + ": " + Describe(status));
}

std::string EtcdClient::PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

void EtcdClient::waitReachable(std::chrono::milliseconds within) {
  etcdserverpb::RangeRequest request;
  request.set_key("\0", 1);
  request.set_count_only(true);
  request.set_limit(1);
  etcdserverpb::RangeResponse response;
  // Waits for a member to accept and answer, up to the deadline; an answer that is an error (etcd
  // has no leader yet) is asked again.
  const auto deadline = std::chrono::system_clock::now() + within;
  while (std::chrono::system_clock::now() + std::chrono::milliseconds(100) < deadline) {
    grpc::ClientContext context;
    context.set_deadline(deadline);
    context.set_wait_for_ready(true);
    if (kv_->Range(&context, request, &response).ok()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Once more without waiting, so that the error names the cause ("Connection refused"), not
  // only the end of the time.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  grpc::Status last = kv_->Range(&context, request, &response);
  if (last.ok()) return;
  throw std::runtime_error("no etcd member of " + endpoints_ + " answered within " +
                           std::to_string(within.count() / 1000.0).substr(0, 4) +
                           " s: " + Describe(last));
}

std::vector<etcdserverpb::KeyValue> EtcdClient::readPrefix(const std::string& prefix) {
  std::vector<etcdserverpb::KeyValue> kvs;
  etcdserverpb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(PrefixEnd(prefix));
  request.set_limit(kPageKeys);
  for (;;) {
    etcdserverpb::RangeResponse response;
    grpc::Status status = retried([&](grpc::ClientContext& context) {
      response.Clear();
      return kv_->Range(&context, request, &response);
    });
    if (!status.ok()) fail("read the keys under " + prefix, status);
    // Every page at the revision of the first one: one consistent picture.
    if (request.revision() == 0) request.set_revision(response.header().revision());
    for (auto& kv : *response.mutable_kvs()) kvs.push_back(std::move(kv));
    if (!response.more() || response.kvs_size() == 0) return kvs;
    request.set_key(kvs.back().key() + std::string(1, '\0'));
  }
}

std::optional<etcdserverpb::KeyValue> EtcdClient::get(const std::string& key) {
  etcdserverpb::RangeRequest request;
  request.set_key(key);
  etcdserverpb::RangeResponse response;
  grpc::Status status = retried([&](grpc::ClientContext& context) {
    response.Clear();
    return kv_->Range(&context, request, &response);
  });
  if (!status.ok()) fail("read the key " + key, status);
  if (response.kvs_size() == 0) return std::nullopt;
  return response.kvs(0);
}

etcdserverpb::TxnResponse EtcdClient::txn(const etcdserverpb::TxnRequest& request) {
  etcdserverpb::TxnResponse response;
  grpc::Status status = retried([&](grpc::ClientContext& context) {
    response.Clear();
    return kv_->Txn(&context, request, &response);
  });
  if (!status.ok()) fail("run a transaction", status);
  return response;
}

std::int64_t EtcdClient::grantLease(std::int64_t ttl) {
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(ttl);
  etcdserverpb::LeaseGrantResponse response;
  grpc::Status status = retried([&](grpc::ClientContext& context) {
    response.Clear();
    return lease_->LeaseGrant(&context, request, &response);
  });
  if (!status.ok()) fail("grant a lease of " + std::to_string(ttl) + " s", status);
  if (!response.error().empty()) {
    throw std::runtime_error("etcd at " + endpoints_ + ": cannot grant a lease of " +
                             std::to_string(ttl) + " s: " + response.error());
  }
  return response.id();
}

EtcdClient::KeyRead EtcdClient::readWithin(const std::string& key,
                                           std::chrono::milliseconds timeout) {
  checkNotAbandoned();
  etcdserverpb::RangeRequest request;
  request.set_key(key);
  etcdserverpb::RangeResponse response;
  grpc::ClientContext context;
  context.set_deadline(DeadlineIn(timeout));
  context.set_wait_for_ready(true);
  context.AddMetadata("hasleader", "true");
  grpc::Status status;
  {
    Registered registered(*this, context);
    status = kv_->Range(&context, request, &response);
  }
  if (!status.ok()) fail("read the key " + key, status);
  KeyRead read;
  if (response.kvs_size() > 0) read.key = response.kvs(0);
  read.term = response.header().raft_term();
  return read;
}

EtcdClient::Renewal EtcdClient::renew(std::int64_t lease, std::chrono::milliseconds timeout) {
  checkNotAbandoned();
  // Renewals travel on a stream; one short stream per renewal keeps every renewal bounded by
  // its deadline.
  grpc::ClientContext context;
  context.set_deadline(DeadlineIn(timeout));
  context.set_wait_for_ready(true);
  // A member cut off from the others has no leader to forward the renewal to.
  context.AddMetadata("hasleader", "true");
  etcdserverpb::LeaseKeepAliveResponse response;
  bool answered = false;
  grpc::Status status;
  {
    Registered registered(*this, context);
    auto stream = lease_->LeaseKeepAlive(&context);
    etcdserverpb::LeaseKeepAliveRequest request;
    request.set_id(lease);
    answered = stream->Write(request) && stream->Read(&response);
    context.TryCancel();
    status = stream->Finish();
  }
  if (!answered) {
    fail("renew lease " + std::to_string(lease),
         status.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "no answer") : status);
  }
  return Renewal{response.ttl(), response.header().raft_term()};
}

void EtcdClient::revokeLease(std::int64_t lease) {
  etcdserverpb::LeaseRevokeRequest request;
  request.set_id(lease);
  etcdserverpb::LeaseRevokeResponse response;
  grpc::Status status = retried([&](grpc::ClientContext& context) {
    return lease_->LeaseRevoke(&context, request, &response);
  });
  if (!status.ok()) fail("revoke lease " + std::to_string(lease), status);
}

std::unique_ptr<EtcdKeyWatch> EtcdClient::watchDeletion(const std::string& key,
                                                        std::int64_t fromRevision,
                                                        std::chrono::milliseconds lifetime) {
  return std::make_unique<EtcdKeyWatch>(*watch_, key, fromRevision, lifetime);
}

}  // namespace kestrin::admin
