// File recovery: recovered files enter the table as persistent bitmaps, recent ones are
// validated, and the whole table goes to the administration server in batches.

#include <algorithm>

#include "common/report.h"
#include "quon_admin/quon_admin.h"
#include "quon_admin/verify_set.h"

namespace kestrin::dovrel::quon {

using iface::filemanageri::IFileRecovery;
using iface::filemanageri::RecoveredFile;
using iface::tolmi::BitmapIdData;

void QuonAdmin::recoveryStarted(std::shared_ptr<IFileRecovery> recovery) {
  Locked lock(mutex);
  newestFileTime = 0.0;
  verifySet = std::make_unique<VerifySet>();
  std::shared_ptr<QuonAdmin> self = shared_from_this();
  activeObject->post([self, recovery] { recovery->requestRecoveredFiles(0, self); });
}

void QuonAdmin::filesRecovered(const std::vector<RecoveredFile>& files, bool validate, bool last) {
  {
    Locked lock(mutex);
    std::shared_ptr<IBitmapStorage> store = currentStorage();
    if (!store && !files.empty()) {
      QUON_REPORT("Cannot take %zu recovered files: not connected to storage.", files.size());
    }
    for (std::size_t i = 0; store && i < files.size(); ++i) {
      const RecoveredFile& file = files[i];
      int bitmapId;
      try {
        bitmapId = store->getBitmapIdFromFileName(file.getFileName());
      } catch (const std::exception& e) {
        QUON_REPORT("Skipping recovered file %s: %s", file.getFileName().c_str(), e.what());
        continue;
      }
      lastBitmapId = std::max(lastBitmapId, bitmapId);
      if (removals.count(bitmapId) != 0) continue;  // a released bitmap's file, going away
      updateVerifySet(file, bitmapId, validate);
      bitmaps[bitmapId].persistent = true;
      store->addListedFile(file);  // the name and id, with what the listing saw of the file
    }
  }
  if (last) {
    std::shared_ptr<QuonAdmin> self = shared_from_this();
    activeObject->post([this, self, validate] { finishRecovery(validate); });
  }
}

void QuonAdmin::updateVerifySet(const RecoveredFile& file, int bitmapId, bool validate) {
  if (!validate) return;
  if (!verifySet) {
    QUON_REPORT("VerifySet is not initialized");
    return;
  }
  double fileTime = file.getFileTime();
  if (fileTime > newestFileTime) {
    newestFileTime = fileTime;
    while (!verifySet->empty() && newestFileTime - verifySet->top().fileTime > verificationWindow) {
      verifySet->pop();
    }
  }
  if (newestFileTime - fileTime <= verificationWindow) verifySet->push({bitmapId, fileTime});
}

// For every entry, a slot that all entries of its bitmap id share, or -1 when the table no longer
// holds the id. Looked up in id order: consecutive lookups share the upper levels of the table's
// tree, so a large verify set costs about one walk of the tree rather than a cache miss at every
// level for every entry.
std::vector<int> QuonAdmin::slotsInTable(const std::vector<VerifyEntry>& entries) {
  std::vector<std::pair<int, std::size_t>> byId;  // bitmap id, index of the entry
  byId.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) byId.emplace_back(entries[i].bitmapId, i);
  std::sort(byId.begin(), byId.end());
  std::vector<int> slots(entries.size(), -1);
  int slot = -1;
  bool inTable = false;
  for (std::size_t k = 0; k < byId.size(); ++k) {
    if (k == 0 || byId[k].first != byId[k - 1].first) {
      ++slot;
      inTable = bitmaps.count(byId[k].first) != 0;
    }
    if (inTable) slots[byId[k].second] = slot;
  }
  return slots;
}

void QuonAdmin::checkVerifySet(bool validate) {
  if (validate) {
    QUON_TRACE(2, "Validating bitmaps.");
  } else {
    QUON_TRACE(2, "Skipping bitmap validation.");
  }
  if (!verifySet) {
    QUON_REPORT("VerifySet is not initialized");
    return;
  }
  const std::vector<VerifyEntry> entries = verifySet->takeOldestFirst();
  const std::vector<int> slots = slotsInTable(entries);
  std::vector<bool> removed(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    int bitmapId = entries[i].bitmapId;
    // Gone from the table since it was listed, or listed twice and already removed.
    if (slots[i] < 0 || removed[static_cast<std::size_t>(slots[i])]) continue;
    try {
      if (!verifyBitmap(bitmapId)) {
        removed[static_cast<std::size_t>(slots[i])] = true;
        bitmaps.erase(bitmapId);
        QUON_TRACE(2, "Removing invalid bitmap with id=%d", bitmapId);
        currentStorage()->removeBitmap(bitmapId);
      }
    } catch (const std::exception& e) {
      // Kept: a read error says nothing about the bitmap; its next attach checks it again.
      QUON_REPORT("Cannot validate recovered bitmap %d: %s", bitmapId, e.what());
    }
  }
  verifySet.reset();
}

void QuonAdmin::finishRecovery(bool validate) {
  Locked lock(mutex);
  checkVerifySet(validate);

  std::shared_ptr<QuonAdmin> self = shared_from_this();
  std::shared_ptr<iface::tolmi::ITolmiConnection> connection = tolmiConnection;
  auto postBatch = [&](std::shared_ptr<std::vector<BitmapIdData>> batch, bool lastBatch) {
    activeObject->post([self, connection, batch, lastBatch] {
      if (!connection) {
        QUON_REPORT("Cannot send the bitmap list: not connected to the administration server.");
        return;
      }
      connection->sendBitmapList(*batch, lastBatch);
    });
  };
  auto newBatch = [] {
    auto batch = std::make_shared<std::vector<BitmapIdData>>();
    batch->reserve(bitmapListBatchSize);
    return batch;
  };

  std::shared_ptr<std::vector<BitmapIdData>> batch = newBatch();
  for (auto entry = bitmaps.begin(); entry != bitmaps.end(); ++entry) {
    batch->emplace_back(entry->first, ownRipUnitId);
    if (batch->size() == bitmapListBatchSize && std::next(entry) != bitmaps.end()) {
      postBatch(std::exchange(batch, newBatch()), false);
    }
  }
  postBatch(std::move(batch), true);

  std::function<void()> callback = std::exchange(recoveryCallback, nullptr);
  activeObject->post([self, callback] { runCallback(callback); });
}

}  // namespace kestrin::dovrel::quon
