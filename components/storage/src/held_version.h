#pragma once

#include <cstdint>
#include <string>

#include "format/file_layout.h"

namespace kestrin::dovrel::quon {

// The version of a job's page whose first store the storage holds uncommitted, as it was when a
// client's file write took the file over (acquireFile(id, false) hands out the held file itself,
// not a copy): its header block and its length. A client's write that fails returns the file to
// it, so the bitmap stays as it was stored, as when the client writes a copy.
struct HeldVersion {
  layout::HeaderBlock header{};
  std::int64_t length = 0;

  // Reads the version of the file at `path`; throws std::system_error naming it.
  static HeldVersion Read(const std::string& path);
  // Returns the file at `path` to this version: its header block written back and the file cut
  // to its length (a thumbnail the write added is then outside the directory, in the unused
  // part of the thumbnail area). True when the stored stream and every thumbnail of the header
  // still match their checksums, so the file is this version whole; false when the client's write
  // changed them. Throws std::system_error naming the file when it cannot be read or written.
  bool restore(const std::string& path) const;
};

}  // namespace kestrin::dovrel::quon
