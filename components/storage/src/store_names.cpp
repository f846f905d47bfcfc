/*
 * Maps the names of store entries to kinds, and builds the numbered names that the same mapping
 * reads back. Classification tries a plain bitmap name and the exact names before the prefixes,
 * and a name that matches nothing is stray. A numbered name is prefix, bitmap file name, dash and
 * number, and it is taken apart again at its last dash, so both directions must change together.
 */
#include "storage/store_names.h"

namespace kestrin::dovrel::quon {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The bitmap of "<bitmap file name>-<n>", the rest of a temporary or staging name.
std::optional<int> BitmapOfNumberedName(std::string_view rest) {
  // The last dash is the separator, since a negative id has one in front: "-0000000005.qbm-12"
  // splits into "-0000000005.qbm" and "12".
  const std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == rest.size()) return std::nullopt;
  for (char c : rest.substr(dash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return ParseBitmapFileName(rest.substr(0, dash));
}

std::string NumberedName(std::string_view prefix, int bitmapId, unsigned long long number) {
  std::string name(prefix);
  name += BitmapFileName(bitmapId);
  name += '-';
  name += std::to_string(number);
  return name;
}

}  // namespace

StoreName ClassifyStoreName(std::string_view name) {
  if (auto id = ParseBitmapFileName(name)) return {StoreEntryKind::BITMAP, id};
  if (name == kStoreLockName) return {StoreEntryKind::LOCK, std::nullopt};
  if (name == kRunningMarkerName) return {StoreEntryKind::RUNNING_MARKER, std::nullopt};
  if (StartsWith(name, kTemporaryPrefix)) {
    // The prefix alone decides the kind; a rest that does not parse, such as "job-" and hex
    // digits, only leaves the bitmap empty.
    return {StoreEntryKind::TEMPORARY, BitmapOfNumberedName(name.substr(kTemporaryPrefix.size()))};
  }
  if (StartsWith(name, kStagingPrefix)) {
    return {StoreEntryKind::STAGING, BitmapOfNumberedName(name.substr(kStagingPrefix.size()))};
  }
  if (StartsWith(name, kJobMarkPrefix)) return {StoreEntryKind::JOB_MARK, std::nullopt};
  return {StoreEntryKind::STRAY, std::nullopt};
}

const char* Describe(StoreEntryKind kind) {
  switch (kind) {
    case StoreEntryKind::BITMAP:
      return "a bitmap file";
    case StoreEntryKind::LOCK:
      return "the store's lock";
    case StoreEntryKind::RUNNING_MARKER:
      return "the marker of a run that has not ended";
    case StoreEntryKind::TEMPORARY:
      return "a temporary file";
    case StoreEntryKind::STAGING:
      return "a staging file";
    case StoreEntryKind::JOB_MARK:
      return "a job's mark";
    case StoreEntryKind::STRAY:
      // STRAY shares the final return with values outside the enumeration. With no default label,
      // a compiler can warn when a new kind is not handled here.
      break;
  }
  return "a stray entry";
}

std::string TemporaryName(int bitmapId, unsigned long long number) {
  return NumberedName(kTemporaryPrefix, bitmapId, number);
}

std::string StagingName(int bitmapId, unsigned long long number) {
  return NumberedName(kStagingPrefix, bitmapId, number);
}

}  // namespace kestrin::dovrel::quon
