#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "stores/admin_store.h"
#include "stores/etcd_client.h"
#include "stores/etcd_leadership.h"

namespace kestrin::admin {

// The administration in etcd, under one prefix per installation ("/quon/" by default):
//
//   PREFIX units/UNIT                         the incarnation of its last registration
//   PREFIX bitmaps/UNIT/CHUNK                 "id persistent" lines of the unit's bitmaps with
//                                             id / 512 == CHUNK (a page of ids per key)
//   PREFIX attachments/OWNER/ID/REQUESTER     "count opens incarnation" of the requester
//   PREFIX leader                             the active server (EtcdLeadership)
//
// Names in keys keep A-Za-z0-9_.- and escape every other byte as %XX, so a name never reaches
// into another key. Each apply() is one transaction (several only when it changes more keys than
// one transaction of etcd takes, 100), and every transaction is fenced by the leadership: a server
// that is not active any more writes nothing and its apply() throws.
//
// The store keeps what it wrote, so that a change becomes the puts and deletes of the keys whose
// value changes and nothing else. Not thread-safe (IAdminStore): one caller at a time.
class EtcdAdminStore final : public IAdminStore {
 public:
  // `leadership` may be null (tests of the layout): writes are not fenced then.
  EtcdAdminStore(EtcdClient& client, std::string prefix, EtcdLeadership* leadership);
  EtcdAdminStore(const EtcdAdminStore&) = delete;
  EtcdAdminStore& operator=(const EtcdAdminStore&) = delete;

  // Throws naming the key when a value under the prefix is not one this store writes: nothing
  // it cannot read is ever overwritten.
  AdminSnapshot load() override;
  void apply(const StoreChanges& changes) override;

  // etcd transactions and written keys (puts and deletes) since the start, for measurements.
  std::uint64_t transactions() const { return transactions_.load(std::memory_order_relaxed); }
  std::uint64_t keyWrites() const { return keyWrites_.load(std::memory_order_relaxed); }

 private:
  using Chunk = std::map<int, bool>;
  // A key's new value; empty: deleted.
  using Staged = std::map<std::string, std::optional<std::string>>;

  // The chunk of bitmaps at the key as this apply() has it so far.
  Chunk& stagedChunk(std::map<std::string, Chunk>& chunks, const std::string& key);
  // Puts (a value) and deletes (none) of one transaction.
  using Ops = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // A write refused because this server is not the active one.
  struct Fenced : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  void write(const Staged& staged);
  void commit(const Ops& ops);
  void remember(const std::string& key, const std::optional<std::string>& value);

  EtcdClient& client_;
  const std::string prefix_;
  EtcdLeadership* const leadership_;
  std::map<std::string, std::string> stored_;  // key below the prefix -> value, as etcd has it
  // Keys of transactions that failed without an answer: etcd may hold the new value or the old
  // one (stored_ holds the new one), so they are written again with the next transaction.
  std::set<std::string> uncertain_;
  std::atomic<std::uint64_t> transactions_{0};
  std::atomic<std::uint64_t> keyWrites_{0};
};

}  // namespace kestrin::admin
