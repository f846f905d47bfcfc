#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stores/admin_store.h"

namespace kestrin::admin {

// The remote attachments, in memory: which unit (the requester) holds which bitmap of which
// other unit (the owner), how often and with how many opens. The owning unit keeps one
// attachment per bitmap for all requesters, so it is released with the last holder. Every change
// appends the attachment's row for the store to `changes`.
//
// Invariant: a key is present only with at least one holder, and every holder has a count of at
// least 1.
//
// A value; not thread-safe (the service holds its lock around every call).
class AttachmentTable {
 public:
  using Key = std::pair<std::string, int>;  // owning unit, bitmap id
  struct Holder {
    std::string incarnation;
    int count = 0;
    int opens = 0;
    bool orphan = false;  // recorded by an earlier run; its unit has not come back yet
  };
  // What ends with a holder: the opens to close for it, and whether the owner releases.
  struct Ending {
    int opens = 0;
    bool release = false;
  };

  // The rows of an earlier run: every holder starts as an orphan.
  AttachmentTable() = default;
  explicit AttachmentTable(const std::vector<AttachmentRow>& rows);

  const Holder* find(const Key& key, const std::string& requester) const;
  bool held(const Key& key) const { return holders_.count(key) > 0; }
  // All holders' counts on the owner's bitmaps.
  int countOn(const std::string& owner) const;
  bool anyOn(const std::string& owner) const;
  std::vector<Key> heldBy(const std::string& requester) const;
  // The owner's bitmaps that some holder has, with the opens of all its holders.
  std::map<int, int> heldOn(const std::string& owner) const;
  std::vector<std::pair<Key, std::string>> orphans() const;

  void attached(const Key& key, const std::string& requester, const std::string& incarnation,
                StoreChanges& changes);
  // False when the requester does not hold the key.
  bool opened(const Key& key, const std::string& requester, StoreChanges& changes);
  bool closed(const Key& key, const std::string& requester, StoreChanges& changes);
  // One handle less; the last one ends the holder. Nothing when the requester does not hold the
  // key.
  std::optional<Ending> released(const Key& key, const std::string& requester,
                                 StoreChanges& changes);
  // Ends the holder with all its handles. Nothing when the requester does not hold the key.
  std::optional<Ending> end(const Key& key, const std::string& requester, StoreChanges& changes);
  // A new process of the owner has nothing attached: its keys go, with nothing to tell it.
  void forgetOwner(const std::string& owner, StoreChanges& changes);
  // The requester came back with the incarnation of its holders: they are no orphans any more.
  void adopt(const std::string& requester);

 private:
  void save(const Key& key, const std::string& requester, const Holder& holder,
            StoreChanges& changes) const;
  Holder* lookup(const Key& key, const std::string& requester);

  std::map<Key, std::map<std::string, Holder>> holders_;
};

}  // namespace kestrin::admin
