#include "store_listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include "storage/store_entry.h"
#include "storage/store_listing.h"

namespace kestrin::iface::filemanageri {

void ListStore(const std::string& directory, int from, std::size_t batchSize,
               const SkipReport& skipped, const BatchSink& sink) {
  dovrel::quon::StoreListing listing(directory);
  const int dirFd = listing.directoryFd();
  const uid_t effectiveUid = ::geteuid();
  std::vector<RecoveredFile> batch;
  batch.reserve(batchSize);
  int index = 0;
  dovrel::quon::ListedEntry entry;
  while (listing.next(entry)) {
    // The store's own files (its lock, the marker, temporary, staging and job files) are not
    // the recovery's; a stray is said so.
    if (entry.what.kind != dovrel::quon::StoreEntryKind::BITMAP) {
      if (entry.what.kind == dovrel::quon::StoreEntryKind::STRAY) {
        skipped(directory + "/" + entry.name, "not a bitmap file of the store");
      }
      continue;
    }
    std::string path = directory + "/" + entry.name;
    // Readable is what the kernel's access check says (root reads a file of mode 0000), asked
    // without an open, so a FIFO is never opened and a file costs no open and close here.
    dovrel::quon::OpenedStoreEntry opened =
        dovrel::quon::CheckStoreEntry(dirFd, entry.name, effectiveUid);
    if (!opened.cause.empty()) {
      if (!opened.missing) skipped(path, opened.cause);
      continue;
    }
    const struct stat& st = opened.status;
    if (index++ < from) continue;
    if (batch.size() == batchSize) {
      if (!sink(batch, false)) return;
      batch.clear();
    }
    double time = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
    batch.emplace_back(index - 1, std::move(path), time, true);
  }
  sink(batch, true);
}

}  // namespace kestrin::iface::filemanageri
