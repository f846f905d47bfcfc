#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "filemanager/i_filemanager.h"

namespace kestrin::iface::filemanageri {

// What the listing does with a name that it skips.
using SkipReport = std::function<void(const std::string& path, const std::string& cause)>;
// Receives one batch; returns false to end the listing early (no further batch is delivered).
using BatchSink = std::function<bool(const std::vector<RecoveredFile>& batch, bool last)>;

// Lists the bitmap files of a store directory with the storage's one listing (a readdir pass that
// says what each name is) and, per bitmap name, one fstatat
// and, unless the file is the effective user's own with the owner's read bit, one access check
// (CheckStoreEntry), opening nothing (a name taken by anything but a regular file that this
// process may read is skipped),
// holding one batch at a time: every full batch goes to `sink` as soon as the next file is found,
// the final one (possibly empty) with `last` set. The first `from` bitmap files are skipped.
// Throws std::system_error naming the directory when it cannot be opened.
void ListStore(const std::string& directory, int from, std::size_t batchSize,
               const SkipReport& skipped, const BatchSink& sink);

}  // namespace kestrin::iface::filemanageri
