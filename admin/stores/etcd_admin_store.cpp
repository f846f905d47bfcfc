/*
 * Turns lists of administration changes into the smallest set of etcd puts and deletes, and
 * rebuilds a snapshot from those keys at start. load() decodes and checks the keys and fills
 * stored_, the text of each value as last known, which later calls compare against; it therefore
 * has to run before apply(). apply() stages new values without touching stored_, write() drops the
 * unchanged ones and splits the rest into transactions, and commit() sends each one and updates
 * stored_ once etcd confirms it. Keys whose outcome is unknown after an error stay in uncertain_
 * and go out again with a later write.
 */
#include "stores/etcd_admin_store.h"

#include "admin_protocol/wire.h"

#include <charconv>
#include <sstream>
#include <stdexcept>

namespace kestrin::admin {

namespace {

// Id 1000 lands in chunk 1, because 1000 >> 9 is 1. load() refuses ids found under another chunk
// number, so a different shift cannot read data already written.
constexpr int kChunkShift = 9;  // 512 bitmap ids per key
// etcd takes at most 128 operations and 1.5 MiB per request by default.
constexpr std::size_t kOpsPerTransaction = 100;
// Counts prefix, key and value bytes only; the gap up to etcd's limit leaves room for message
// framing and the fence.
constexpr std::size_t kBytesPerTransaction = 1 << 20;

const std::string kUnits = "units/";
const std::string kBitmaps = "bitmaps/";
const std::string kAttachments = "attachments/";

// Neither '/' nor '%' is plain, so an escaped name holds no key separator, and each '%' in it
// starts an escape.
bool Plain(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// "a/b" becomes "a%2Fb".
std::string Escape(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    if (Plain(c)) {
      out += c;
    } else {
      // A plain char may be negative, and shifting it would then index before kHex.
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// Empty when the text is not one Escape() makes.
std::optional<std::string> Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (Plain(text[i])) {
      out += text[i];
      continue;
    }
    // Two characters must follow the '%': in "%2F" the test is 0 + 2 >= 3 and passes on, in "%2"
    // it is 2 >= 2 and the text is refused.
    if (text[i] != '%' || i + 2 >= text.size()) return {};
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // from_chars stops quietly at the first character that is no digit, so "%2G" is caught only by
    // comparing the end.
    if (error != std::errc() || end != text.data() + i + 3) return {};
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Every name that enters the administration passes the rule of RIP unit ids: one unescaped from
// a key too.
bool IsUnitId(const std::optional<std::string>& name) {
  if (!name) return false;
  try {
    CheckUnitId(*name, "unit");
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

template <typename Integer>
bool ParseNumber(const std::string& text, Integer& value) {
  // The whole text must be the number: "12x", " 12" and "+12" fail, and so does a value too large
  // for Integer.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Gives one part more than there are separators, empty parts included: "" gives one empty part,
// and "a\n" gives "a" and "".
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string ChunkKey(const std::string& unit, int bitmapId) {
  return kBitmaps + Escape(unit) + "/" + std::to_string(bitmapId >> kChunkShift);
}

std::string AttachmentKey(const std::string& owner, int bitmapId, const std::string& requester) {
  return kAttachments + Escape(owner) + "/" + std::to_string(bitmapId) + "/" + Escape(requester);
}

// The map is ordered by id, so equal chunks give equal text, which write() relies on to skip
// unchanged keys. {3: true, 7: false} becomes "3 1\n7 0\n".
std::string EncodeChunk(const std::map<int, bool>& chunk) {
  std::string text;
  for (const auto& [id, persistent] : chunk) {
    text += std::to_string(id) + (persistent ? " 1\n" : " 0\n");
  }
  return text;
}

std::optional<std::map<int, bool>> DecodeChunk(const std::string& text) {
  std::map<int, bool> chunk;
  std::vector<std::string> lines = Split(text, '\n');
  // Each line ends in a newline, so the last part must be empty; a value cut off in the middle of
  // a line is refused. An empty text decodes to an empty chunk.
  if (lines.empty() || !lines.back().empty()) return {};
  lines.pop_back();
  for (const std::string& line : lines) {
    std::vector<std::string> fields = Split(line, ' ');
    int id = 0;
    if (fields.size() != 2 || !ParseNumber(fields[0], id) ||
        (fields[1] != "0" && fields[1] != "1")) {
      return {};
    }
    chunk[id] = fields[1] == "1";
  }
  return chunk;
}

}  // namespace

EtcdAdminStore::EtcdAdminStore(EtcdClient& client, std::string prefix, EtcdLeadership* leadership)
    : client_(client), prefix_(std::move(prefix)), leadership_(leadership) {
  // Without the slash, a prefix "/quon" would also read the keys of an installation under
  // "/quon2/".
  if (prefix_.empty() || prefix_.back() != '/') {
    throw std::invalid_argument("the etcd prefix must end in '/': \"" + prefix_ + "\"");
  }
}

AdminSnapshot EtcdAdminStore::load() {
  std::vector<etcdserverpb::KeyValue> kvs = client_.readPrefix(prefix_);
  AdminSnapshot snapshot;
  // Collected apart and moved into stored_ at the end, so a load that throws leaves stored_ as it
  // was.
  std::map<std::string, std::string> stored;
  for (const etcdserverpb::KeyValue& kv : kvs) {
    const std::string key = kv.key().substr(prefix_.size());
    const std::string& value = kv.value();
    auto unreadable = [&] {
      return std::runtime_error("etcd at " + client_.endpoints() + ": key " + kv.key() +
                                " holds what this administration server cannot read; it is left"
                                " as it is, and the server does not start");
    };
    if (key.rfind(kUnits) == 0) {
      std::optional<std::string> unit = Unescape(key.substr(kUnits.size()));
      if (!IsUnitId(unit)) throw unreadable();
      // The entry may already exist from the unit's bitmap keys, so only the incarnation is set
      // here.
      snapshot.units[*unit].incarnation = value;
    } else if (key.rfind(kBitmaps) == 0) {
      std::vector<std::string> parts = Split(key.substr(kBitmaps.size()), '/');
      std::optional<std::string> unit = parts.size() == 2 ? Unescape(parts[0]) : std::nullopt;
      int chunkNumber = 0;
      std::optional<std::map<int, bool>> chunk = DecodeChunk(value);
      // The order matters: when the key does not have two parts, unit is empty and the test ends
      // before parts[1] is read.
      if (!IsUnitId(unit) || !ParseNumber(parts[1], chunkNumber) || !chunk) {
        throw unreadable();
      }
      for (const auto& [id, persistent] : *chunk) {
        // Changes find an id through ChunkKey(), so one filed under the wrong chunk could not be
        // updated or removed. Id 600 under chunk 0 is refused, as 600 >> 9 is 1.
        if ((id >> kChunkShift) != chunkNumber) throw unreadable();
        snapshot.units[*unit].bitmaps[id] = persistent;
      }
    } else if (key.rfind(kAttachments) == 0) {
      std::vector<std::string> parts = Split(key.substr(kAttachments.size()), '/');
      // "count opens incarnation": the incarnation is the rest, whatever it holds.
      std::vector<std::string> fields;
      std::size_t first = value.find(' ');
      // Only the first two spaces separate fields: "2 3 a b" gives "2", "3" and "a b".
      std::size_t second = first == std::string::npos ? first : value.find(' ', first + 1);
      if (second != std::string::npos) {
        fields = {value.substr(0, first), value.substr(first + 1, second - first - 1),
                  value.substr(second + 1)};
      }
      AttachmentRow row;
      std::optional<std::string> owner = parts.size() == 3 ? Unescape(parts[0]) : std::nullopt;
      std::optional<std::string> requester = parts.size() == 3 ? Unescape(parts[2]) : std::nullopt;
      // As above, an empty owner or requester ends the test before parts[1] is used. A count of 0
      // is refused because apply() deletes such an attachment and does not store it.
      if (!IsUnitId(owner) || !IsUnitId(requester) || !ParseNumber(parts[1], row.bitmapId) ||
          fields.size() != 3 || !ParseNumber(fields[0], row.count) ||
          !ParseNumber(fields[1], row.opens) || row.count <= 0 || row.opens < 0) {
        throw unreadable();
      }
      row.owner = *owner;
      row.requester = *requester;
      row.requesterIncarnation = fields[2];
      snapshot.attachments.push_back(row);
    } else {
      continue;  // the leadership key, or what a later version keeps: not ours to change
    }
    stored[key] = value;
  }
  stored_ = std::move(stored);
  return snapshot;
}

// The first use in an apply() copies the stored chunk; later uses return that copy, so changes see
// those before them in the list. The reference stays valid while other chunks are added, since a
// std::map does not move its elements.
EtcdAdminStore::Chunk& EtcdAdminStore::stagedChunk(std::map<std::string, Chunk>& chunks,
                                                   const std::string& key) {
  auto found = chunks.find(key);
  if (found != chunks.end()) return found->second;
  Chunk chunk;
  auto stored = stored_.find(key);
  if (stored != stored_.end()) chunk = DecodeChunk(stored->second).value_or(Chunk());
  return chunks.emplace(key, std::move(chunk)).first->second;
}

void EtcdAdminStore::apply(const StoreChanges& changes) {
  if (changes.empty()) return;
  std::map<std::string, Chunk> chunks;
  Staged staged;
  for (const StoreChange& change : changes) {
    if (const auto* save = std::get_if<change::SaveUnit>(&change)) {
      staged[kUnits + Escape(save->unit)] = save->incarnation;
    } else if (const auto* add = std::get_if<change::AddBitmap>(&change)) {
      stagedChunk(chunks, ChunkKey(add->unit, add->bitmapId))[add->bitmapId] = false;
    } else if (const auto* replace = std::get_if<change::ReplaceBitmaps>(&change)) {
      // The closing slash keeps unit "a" from matching the keys of unit "ab".
      const std::string unitKeys = kBitmaps + Escape(replace->unit) + "/";
      for (auto it = stored_.lower_bound(unitKeys);
           it != stored_.end() && it->first.rfind(unitKeys) == 0; ++it) {
        stagedChunk(chunks, it->first).clear();
      }
      // Also clears chunks that earlier changes of this list created and stored_ does not have
      // yet. After adding id 5 to a new unit and replacing its bitmaps with {600}, chunk 0 must
      // end up empty.
      for (auto it = chunks.lower_bound(unitKeys);
           it != chunks.end() && it->first.rfind(unitKeys) == 0; ++it) {
        it->second.clear();
      }
      for (const auto& [id, persistent] : replace->bitmaps) {
        stagedChunk(chunks, ChunkKey(replace->unit, id))[id] = persistent;
      }
    } else if (const auto* remove = std::get_if<change::RemoveBitmaps>(&change)) {
      for (int id : remove->bitmapIds) stagedChunk(chunks, ChunkKey(remove->unit, id)).erase(id);
    } else if (const auto* set = std::get_if<change::SetPersistent>(&change)) {
      for (int id : set->bitmapIds) {
        Chunk& chunk = stagedChunk(chunks, ChunkKey(set->unit, id));
        auto found = chunk.find(id);
        // An id that is not recorded is skipped; setting its flag must not add the bitmap.
        if (found != chunk.end()) found->second = set->persistent;
      }
    } else if (const auto* row = std::get_if<AttachmentRow>(&change)) {
      std::string key = AttachmentKey(row->owner, row->bitmapId, row->requester);
      if (row->count <= 0) {
        staged[key] = std::nullopt;
      } else {
        staged[key] = std::to_string(row->count) + " " + std::to_string(row->opens) + " " +
                      row->requesterIncarnation;
      }
    }
  }
  for (const auto& [key, chunk] : chunks) {
    // A chunk left without ids deletes its key; if the key never existed, write() finds nothing to
    // change.
    staged[key] = chunk.empty() ? std::nullopt : std::optional<std::string>(EncodeChunk(chunk));
  }
  write(staged);
}

void EtcdAdminStore::write(const Staged& staged) {
  // The keys whose values change, and those a failed transaction may or may not have written.
  Ops changed;
  for (const auto& [key, value] : staged) {
    auto stored = stored_.find(key);
    const bool exists = stored != stored_.end();
    // For a deletion, "same" means that the key is already absent.
    const bool same = value ? exists && stored->second == *value : !exists;
    if (!same || uncertain_.count(key)) changed.emplace_back(key, value);
  }
  // Uncertain keys this apply() does not touch are sent again with the remembered value, or
  // deleted when none is remembered.
  for (const std::string& key : uncertain_) {
    if (staged.count(key)) continue;
    auto stored = stored_.find(key);
    changed.emplace_back(
        key, stored == stored_.end() ? std::nullopt : std::optional<std::string>(stored->second));
  }
  std::vector<Ops> transactions(1);
  std::size_t bytes = 0;
  for (auto& op : changed) {
    std::size_t size = prefix_.size() + op.first.size() + (op.second ? op.second->size() : 0);
    Ops& last = transactions.back();
    // An operation above the byte limit still gets a transaction of its own, as an empty one takes
    // any size. 250 small operations split into 100, 100 and 50.
    if (!last.empty() &&
        (last.size() == kOpsPerTransaction || bytes + size > kBytesPerTransaction)) {
      transactions.emplace_back();
      bytes = 0;
    }
    // `last` may dangle after emplace_back(), so the back is looked up again.
    transactions.back().push_back(std::move(op));
    bytes += size;
  }
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    if (transactions[i].empty()) continue;
    try {
      commit(transactions[i]);
    } catch (const Fenced&) {
      throw;
    } catch (const std::exception&) {
      // The transaction may have been applied with its answer lost, and the service keeps these
      // values in memory: they are what etcd should hold, and the next apply writes them again.
      for (std::size_t rest = i; rest < transactions.size(); ++rest) {
        for (const auto& [key, value] : transactions[rest]) {
          remember(key, value);
          uncertain_.insert(key);
        }
      }
      throw;
    }
  }
}

void EtcdAdminStore::remember(const std::string& key, const std::optional<std::string>& value) {
  if (value) {
    stored_[key] = *value;
  } else {
    stored_.erase(key);
  }
}

void EtcdAdminStore::commit(const Ops& ops) {
  etcdserverpb::TxnRequest request;
  // etcd checks the fence and applies the writes as one step, so leadership cannot change hands
  // between the two. Only success operations are filled in, so a failed comparison changes
  // nothing.
  if (leadership_) *request.add_compare() = leadership_->fence();
  for (const auto& [key, value] : ops) {
    if (value) {
      etcdserverpb::PutRequest* put = request.add_success()->mutable_request_put();
      put->set_key(prefix_ + key);
      put->set_value(*value);
    } else {
      request.add_success()->mutable_request_delete_range()->set_key(prefix_ + key);
    }
  }
  // If this throws, nothing below runs, and write() marks the keys as uncertain. The call may be
  // repeated inside the client, which is harmless because puts and deletes of fixed keys give the
  // same result twice.
  etcdserverpb::TxnResponse response = client_.txn(request);
  transactions_.fetch_add(1, std::memory_order_relaxed);
  if (!response.succeeded()) {
    if (leadership_) leadership_->fenceFailed();
    throw Fenced("etcd at " + client_.endpoints() +
                 ": the administration state was not changed: this administration server is not "
                 "the active one any more");
  }
  keyWrites_.fetch_add(ops.size(), std::memory_order_relaxed);
  for (const auto& [key, value] : ops) {
    remember(key, value);
    uncertain_.erase(key);
  }
}

}  // namespace kestrin::admin
