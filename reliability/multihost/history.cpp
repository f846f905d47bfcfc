/*
 * Records the operations of a run with their start and end times and judges that record
 * afterwards. Threads call invoke before an operation and pass the index it returns to complete;
 * one mutex guards the shared vector. The checks work on a copy taken by operations() or on sets
 * handed in, touch no shared state and return violations, an empty vector when nothing contradicts
 * the rules. An operation without an end counts as one that may still take effect.
 */
#include "history.h"

#include <algorithm>
#include <cstdlib>

namespace quon_multihost {

namespace {

double Seconds(History::Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

std::string Describe(const History::Operation& op, History::Clock::time_point origin) {
  std::string text = std::string(History::Name(op.kind));
  if (!op.unit.empty()) text += " " + op.unit + " " + std::to_string(op.bitmapId);
  text += " invoked at " + std::to_string(Seconds(op.invoked - origin)) + " s, ";
  text += op.completed ? "completed at " + std::to_string(Seconds(*op.completed - origin)) + " s"
                       : std::string("never completed");
  if (op.leadership >= 0) text += " by leadership " + std::to_string(op.leadership);
  if (!op.result.empty()) text += ": " + op.result;
  return text;
}

// Times in reports count from the first entry. invoke reads the clock under the lock, so entries
// stand in the order of those readings.
History::Clock::time_point Origin(const std::vector<History::Operation>& ops) {
  return ops.empty() ? History::Clock::time_point() : ops.front().invoked;
}

}  // namespace

const char* History::Name(Kind kind) {
  switch (kind) {
    case Kind::PERSIST:
      return "persist";
    case Kind::CLEAR:
      return "clear";
    case Kind::LIST:
      return "ls";
    case Kind::READ:
      return "read";
  }
  return "?";
}

// Call this before the request is sent: the checks take the recorded time as the earliest moment
// at which the operation can have had an effect.
std::size_t History::invoke(Kind kind, const std::string& unit, int bitmapId) {
  std::lock_guard<std::mutex> lock(mutex_);
  Operation op;
  op.kind = kind;
  op.unit = unit;
  op.bitmapId = bitmapId;
  op.invoked = Clock::now();
  operations_.push_back(std::move(op));
  return operations_.size() - 1;
}

void History::complete(std::size_t index, bool confirmed, std::int64_t leadership,
                       const std::string& result) {
  // Read before waiting for the lock: a completion recorded late would widen the operation's
  // interval, and the checks would excuse more.
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  Operation& op = operations_.at(index);
  op.completed = now;
  op.confirmed = confirmed;
  op.leadership = leadership;
  op.result = result;
}

std::vector<History::Operation> History::operations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return operations_;
}

// The last occurrence counts: "leadership 4 ... leadership 7" gives 7. Without the key, or without
// a number after it, the result is -1, which CheckLeaderships skips.
std::int64_t History::LeadershipIn(const std::string& text) {
  const std::string key = "leadership ";
  std::size_t at = text.rfind(key);
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str() + at + key.size(), &end, 10);
  return end == text.c_str() + at + key.size() ? -1 : value;
}

// A bitmap must exist when at least one confirmed persist has no clear that could follow it. With
// a persist invoked at 5 s, a clear completed at 4 s is harmless, but one completed at 6 s excuses
// a missing file even if it was invoked at 1 s. Whether the clear was confirmed does not matter,
// since an unconfirmed one may have taken effect too.
std::map<std::string, std::set<int>> History::MustExist(const std::vector<Operation>& ops) {
  std::map<std::pair<std::string, int>, std::vector<const Operation*>> byBitmap;
  for (const Operation& op : ops) {
    if (op.kind == Kind::PERSIST || op.kind == Kind::CLEAR) {
      byBitmap[{op.unit, op.bitmapId}].push_back(&op);
    }
  }
  std::map<std::string, std::set<int>> must;
  for (const auto& [bitmap, list] : byBitmap) {
    for (const Operation* persist : list) {
      if (persist->kind != Kind::PERSIST || !persist->confirmed) continue;
      // A clear that might take effect after this persist: not over before it was invoked.
      const bool undone = std::any_of(list.begin(), list.end(), [&](const Operation* clear) {
        return clear->kind == Kind::CLEAR &&
               (!clear->completed || *clear->completed > persist->invoked);
      });
      if (!undone) {
        must[bitmap.first].insert(bitmap.second);
        break;
      }
    }
  }
  return must;
}

std::vector<History::Violation> History::CheckFiles(
    const std::vector<Operation>& ops, const std::function<bool(const std::string&, int)>& exists) {
  std::vector<Violation> violations;
  for (const auto& [unit, ids] : MustExist(ops)) {
    for (int id : ids) {
      if (exists(unit, id)) continue;
      std::string detail =
          "bitmap " + std::to_string(id) + " of RIP unit " + unit + " has no file; its operations:";
      for (const Operation& op : ops) {
        if (op.unit == unit && op.bitmapId == id && op.kind != Kind::READ) {
          detail += "\n    " + Describe(op, Origin(ops));
        }
      }
      violations.push_back({"a confirmed persist lost its file", detail});
    }
  }
  return violations;
}

// A higher number is taken as a later leadership. If leadership 4 completed an operation at 8 s,
// one of leadership 3 invoked at 9 s is a violation; one invoked at 7.5 s is not, as the two may
// have overlapped. The two extremes kept per leadership suffice: if some pair of operations breaks
// the rule, they do as well.
std::vector<History::Violation> History::CheckLeaderships(const std::vector<Operation>& ops) {
  // Per leadership: its confirmed operation invoked last, and the one completed first.
  std::map<std::int64_t, const Operation*> lastInvoked, firstCompleted;
  for (const Operation& op : ops) {
    if (!op.confirmed || op.leadership < 0 || !op.completed) continue;
    // A reference into the map: the first access creates a null pointer, and assigning through it
    // updates the entry.
    const Operation*& last = lastInvoked[op.leadership];
    if (!last || op.invoked > last->invoked) last = &op;
    const Operation*& first = firstCompleted[op.leadership];
    if (!first || *op.completed < *first->completed) first = &op;
  }
  std::vector<Violation> violations;
  for (const auto& [older, late] : lastInvoked) {
    // upper_bound skips the leadership itself, so its own operations are not compared with each
    // other.
    for (auto newer = firstCompleted.upper_bound(older); newer != firstCompleted.end(); ++newer) {
      if (*newer->second->completed < late->invoked) {
        violations.push_back({"two leaderships confirmed operations at once",
                              Describe(*late, Origin(ops)) + "\n    after " +
                                  Describe(*newer->second, Origin(ops))});
      }
    }
  }
  return violations;
}

// Only differing bytes count; a read that failed in another way is no violation.
std::vector<History::Violation> History::CheckReads(const std::vector<Operation>& ops) {
  std::vector<Violation> violations;
  for (const Operation& op : ops) {
    // The page check names the first byte that differs.
    if (op.kind == Kind::READ && op.result.find(": byte ") != std::string::npos) {
      violations.push_back({"a remote read returned other bytes", Describe(op, Origin(ops))});
    }
  }
  return violations;
}

// Compares both ways: {1, 2} at the unit and {2, 3} listed give two violations, for bitmap 3 and
// for bitmap 1. Both sets must describe the same moment, or a change in between shows up as a
// difference.
std::vector<History::Violation> History::CheckListing(const std::string& unit,
                                                      const std::set<int>& atUnit,
                                                      const std::set<int>& listed) {
  std::vector<Violation> violations;
  auto differences = [](const std::set<int>& a, const std::set<int>& b) {
    std::string ids;
    for (int id : a) {
      if (b.count(id)) continue;
      ids += ' ';
      ids += std::to_string(id);
    }
    return ids;
  };
  if (std::string ids = differences(listed, atUnit); !ids.empty()) {
    violations.push_back(
        {"listed persistent, not persistent at the unit", "RIP unit " + unit + ", bitmaps" + ids});
  }
  if (std::string ids = differences(atUnit, listed); !ids.empty()) {
    violations.push_back(
        {"persistent at the unit, not listed persistent", "RIP unit " + unit + ", bitmaps" + ids});
  }
  return violations;
}

}  // namespace quon_multihost
