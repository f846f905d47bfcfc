#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quon/storage/bitmap_file_name.h"

namespace kestrin::dovrel::quon {

// The names of a store directory's entries, and what each name is. The storage owns them; the
// file manager, the owners and the tools ask here instead of spelling a name again.
//
//   0000000017.qbm          a bitmap's file (bitmap_file_name.h)
//   LOCK                    the lock of the process that owns the store
//   running                 the file manager's marker of a run that has not ended in order
//   .tmp-<name>-<n>         a store in progress (or a job's page held for its thumbnail), or a
//                           job's mark being written
//   .stage-<name>-<n>       a file a client writes itself (acquireFile)
//   .job-<32 hex digits>    the mark of a job in progress (storage/job_mark.h)
//
// Any other name is a stray. A name says what an entry is meant to be, never that it is one: a
// listing still checks the kind of file it finds there, and a job's mark proves itself by its
// content before a start acts on it.
enum class StoreEntryKind { BITMAP, LOCK, RUNNING_MARKER, TEMPORARY, STAGING, JOB_MARK, STRAY };

inline constexpr const char* kStoreLockName = "LOCK";
inline constexpr const char* kRunningMarkerName = "running";
inline constexpr std::string_view kTemporaryPrefix = ".tmp-";
inline constexpr std::string_view kStagingPrefix = ".stage-";
inline constexpr std::string_view kJobMarkPrefix = ".job-";

// What a bare entry name is. bitmapId: the bitmap a BITMAP, TEMPORARY or STAGING name belongs to
// (none for a temporary mark, or a temporary or staging name whose bitmap part does not parse).
struct StoreName {
  StoreEntryKind kind = StoreEntryKind::STRAY;
  std::optional<int> bitmapId;
};
StoreName ClassifyStoreName(std::string_view name);

// "a bitmap file", "the store's lock", ..., "a stray entry".
const char* Describe(StoreEntryKind kind);

// The bare names of a bitmap's temporary and staging files: ".tmp-0000000017.qbm-3".
std::string TemporaryName(int bitmapId, unsigned long long number);
std::string StagingName(int bitmapId, unsigned long long number);

}  // namespace kestrin::dovrel::quon
