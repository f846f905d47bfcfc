#pragma once

#include <string>

#include "storage/i_storage_file.h"

namespace kestrin::dovrel::quon::tool {

// Why a bitmap file that failed its check is damaged, in words for a person: a header that does
// not decode, a file that was never completed, a length that does not match the header, a
// thumbnail or the stored data failing its checksum. Reads the file through `file` (one user at
// a time, see IStorageFile); every size it uses comes from a header that decoded within the
// layout's bounds. Returns a generic cause when none of these is found.
std::string DiagnoseDamage(IStorageFile& file);

}  // namespace kestrin::dovrel::quon::tool
