#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quon_multihost {

// The history of a run against the administration servers, in the spirit of Jepsen: every
// operation with its invocation, its completion and its result, and the checks of what a correct
// system guarantees whatever the faults.
//
//  - No confirmed persist loses its file: once persist(U, id) has been confirmed, the bitmap's
//    file exists, unless a clear of it might have taken effect after the persist (a clear that
//    was invoked before the persist completed and did not complete before it was invoked, or any
//    later one, confirmed or not: a clear that failed may have reached the unit).
//  - The listing agrees with the unit: after the unit's next registration, no bitmap is listed
//    persistent that the unit does not hold persistent (nor the other way round).
//  - No two leaderships overlap: an operation confirmed under leadership T1 was not invoked after
//    an operation confirmed under a newer leadership T2 had completed.
//  - A remote read returns the page that was stored, or an error: never other bytes.
//
// Thread-safe: workers add operations while the checks read.
class History {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Kind { PERSIST, CLEAR, LIST, READ };
  struct Operation {
    Kind kind = Kind::LIST;
    std::string unit;  // PERSIST, CLEAR, READ: the owning unit
    int bitmapId = 0;
    Clock::time_point invoked;
    std::optional<Clock::time_point> completed;  // empty: never completed (indeterminate)
    bool confirmed = false;                      // exit status 0, or a read's "ok"
    std::int64_t leadership = -1;                // the answering leadership; -1: not known
    std::string result;                          // what it printed
  };

  // Starts an operation; returns its index, for complete().
  std::size_t invoke(Kind kind, const std::string& unit, int bitmapId);
  void complete(std::size_t index, bool confirmed, std::int64_t leadership,
                const std::string& result);
  std::vector<Operation> operations() const;

  struct Violation {
    std::string rule;
    std::string detail;
  };

  // The bitmaps whose files must exist now (no clear can have undone their last confirmed
  // persist): unit -> ids.
  static std::map<std::string, std::set<int>> MustExist(const std::vector<Operation>& ops);
  // Those of MustExist whose file `exists` says is missing.
  static std::vector<Violation> CheckFiles(
      const std::vector<Operation>& ops,
      const std::function<bool(const std::string& unit, int id)>& exists);
  // Confirmed operations of an older leadership invoked after one of a newer leadership completed.
  static std::vector<Violation> CheckLeaderships(const std::vector<Operation>& ops);
  // Reads that returned other bytes than the stored page.
  static std::vector<Violation> CheckReads(const std::vector<Operation>& ops);
  // The unit's persistent bitmaps against those the listing shows persistent.
  static std::vector<Violation> CheckListing(const std::string& unit, const std::set<int>& atUnit,
                                             const std::set<int>& listed);

  // "leadership N" in the text of `quon admin --verbose`; -1 when it is not there.
  static std::int64_t LeadershipIn(const std::string& text);
  static const char* Name(Kind kind);

 private:
  mutable std::mutex mutex_;
  std::vector<Operation> operations_;  // guarded by mutex_
};

}  // namespace quon_multihost
