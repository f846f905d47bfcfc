#include "service/attachment_table.h"

#include <limits>

#include <algorithm>

namespace kestrin::admin {

AttachmentTable::AttachmentTable(const std::vector<AttachmentRow>& rows) {
  for (const AttachmentRow& row : rows) {
    if (row.count <= 0) continue;
    holders_[{row.owner, row.bitmapId}][row.requester] =
        Holder{row.requesterIncarnation, row.count, row.opens, true};
  }
}

void AttachmentTable::save(const Key& key, const std::string& requester, const Holder& holder,
                           StoreChanges& changes) const {
  changes.push_back(AttachmentRow{key.first, key.second, requester, holder.incarnation,
                                  holder.count, holder.opens});
}

const AttachmentTable::Holder* AttachmentTable::find(const Key& key,
                                                     const std::string& requester) const {
  auto entry = holders_.find(key);
  if (entry == holders_.end()) return nullptr;
  auto held = entry->second.find(requester);
  return held != entry->second.end() ? &held->second : nullptr;
}

AttachmentTable::Holder* AttachmentTable::lookup(const Key& key, const std::string& requester) {
  return const_cast<Holder*>(std::as_const(*this).find(key, requester));
}

int AttachmentTable::countOn(const std::string& owner) const {
  int count = 0;
  for (const auto& [key, holders] : holders_) {
    if (key.first != owner) continue;
    for (const auto& [requester, holder] : holders) count += holder.count;
  }
  return count;
}

bool AttachmentTable::anyOn(const std::string& owner) const {
  return std::any_of(holders_.begin(), holders_.end(),
                     [&](const auto& entry) { return entry.first.first == owner; });
}

std::map<int, int> AttachmentTable::heldOn(const std::string& owner) const {
  std::map<int, int> held;
  for (auto it = holders_.lower_bound({owner, std::numeric_limits<int>::min()});
       it != holders_.end() && it->first.first == owner; ++it) {
    int& opens = held[it->first.second];
    for (const auto& [requester, holder] : it->second) opens += holder.opens;
  }
  return held;
}

std::vector<AttachmentTable::Key> AttachmentTable::heldBy(const std::string& requester) const {
  std::vector<Key> keys;
  for (const auto& [key, holders] : holders_) {
    if (holders.count(requester)) keys.push_back(key);
  }
  return keys;
}

std::vector<std::pair<AttachmentTable::Key, std::string>> AttachmentTable::orphans() const {
  std::vector<std::pair<Key, std::string>> found;
  for (const auto& [key, holders] : holders_) {
    for (const auto& [requester, holder] : holders) {
      if (holder.orphan) found.emplace_back(key, requester);
    }
  }
  return found;
}

void AttachmentTable::attached(const Key& key, const std::string& requester,
                               const std::string& incarnation, StoreChanges& changes) {
  Holder& holder = holders_[key][requester];
  holder.incarnation = incarnation;
  holder.orphan = false;
  ++holder.count;
  save(key, requester, holder, changes);
}

bool AttachmentTable::opened(const Key& key, const std::string& requester, StoreChanges& changes) {
  Holder* holder = lookup(key, requester);
  if (!holder) return false;
  ++holder->opens;
  save(key, requester, *holder, changes);
  return true;
}

bool AttachmentTable::closed(const Key& key, const std::string& requester, StoreChanges& changes) {
  Holder* holder = lookup(key, requester);
  if (!holder) return false;
  if (holder->opens > 0) {
    --holder->opens;
    save(key, requester, *holder, changes);
  }
  return true;
}

std::optional<AttachmentTable::Ending> AttachmentTable::released(const Key& key,
                                                                 const std::string& requester,
                                                                 StoreChanges& changes) {
  Holder* holder = lookup(key, requester);
  if (!holder) return std::nullopt;
  if (--holder->count > 0) {
    save(key, requester, *holder, changes);
    return Ending{};
  }
  // The unit's last handle: what it left open is closed for it.
  return end(key, requester, changes);
}

std::optional<AttachmentTable::Ending> AttachmentTable::end(const Key& key,
                                                            const std::string& requester,
                                                            StoreChanges& changes) {
  auto entry = holders_.find(key);
  if (entry == holders_.end()) return std::nullopt;
  auto held = entry->second.find(requester);
  if (held == entry->second.end()) return std::nullopt;
  Ending ending{held->second.opens, false};
  changes.push_back(
      AttachmentRow{key.first, key.second, requester, held->second.incarnation, 0, 0});
  entry->second.erase(held);
  if (entry->second.empty()) {
    holders_.erase(entry);
    ending.release = true;
  }
  return ending;
}

void AttachmentTable::forgetOwner(const std::string& owner, StoreChanges& changes) {
  for (auto entry = holders_.begin(); entry != holders_.end();) {
    if (entry->first.first != owner) {
      ++entry;
      continue;
    }
    for (const auto& [requester, holder] : entry->second) {
      changes.push_back(
          AttachmentRow{owner, entry->first.second, requester, holder.incarnation, 0, 0});
    }
    entry = holders_.erase(entry);
  }
}

void AttachmentTable::adopt(const std::string& requester) {
  for (auto& [key, holders] : holders_) {
    auto held = holders.find(requester);
    if (held != holders.end()) held->second.orphan = false;
  }
}

}  // namespace kestrin::admin
