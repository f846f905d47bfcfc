/*
 * Passes a unit's notifications and remote operations on to its UnitLink, and looks after links
 * whose units have left. Notifications are cut down to the unit's own bitmaps and split into
 * batches before they reach the link. A disconnect moves the link to a process-wide keeper, which
 * shuts it down when a later unit leaves and finds it finished, or at the end of the process.
 */
#include "grpc_connection.h"

#include <algorithm>

#include "admin_protocol/wire.h"

namespace kestrin::iface::tolmi::grpcadmin {
using admin::kMaxBatch;

namespace {

using dovrel::quon::Locked;

class LeavingLinks {
 public:
  ~LeavingLinks() {
    std::vector<std::shared_ptr<UnitLink>> links;
    {
      // The links are taken out under the lock and shut down after it, because shutdown() joins
      // the link's threads and can take a while.
      Locked lock(mutex_);
      links.swap(links_);
    }
    for (const auto& link : links) link->shutdown();
  }

  void keep(std::shared_ptr<UnitLink> link) EXCLUDES(mutex_) {
    std::vector<std::shared_ptr<UnitLink>> done;
    {
      Locked lock(mutex_);
      // Links still in session move to the front and the finished ones behind them are taken out.
      // In a finished link only the reader has ended; its other threads hold the link until
      // shutdown() stops them.
      auto finished = std::stable_partition(links_.begin(), links_.end(),
                                            [](const auto& kept) { return !kept->finished(); });
      done.assign(finished, links_.end());
      links_.erase(finished, links_.end());
      links_.push_back(std::move(link));
    }
    for (const auto& finishedLink : done) finishedLink->shutdown();
  }

 private:
  dovrel::quon::Mutex mutex_;
  std::vector<std::shared_ptr<UnitLink>> links_ GUARDED_BY(mutex_);
};

LeavingLinks& Leaving() {
  static LeavingLinks links;
  return links;
}

// The ids of the records, in batches the session accepts; records of other units are not this
// unit's to tell.
template <typename Send>
void InBatches(const std::vector<BitmapIdData>& records, const std::string& ripUnitId, bool last,
               Send send) {
  std::vector<int> ids;
  for (const BitmapIdData& record : records) {
    if (record.getRipUnitId() == ripUnitId) ids.push_back(record.getBitmapId());
  }
  std::size_t start = 0;
  // Runs at least once, so an empty list still sends its one batch with the mark. With a limit of
  // 3, seven ids go out as 3, 3 and 1, and just the third batch can be marked.
  do {
    std::size_t end = std::min(ids.size(), start + kMaxBatch);
    send(std::vector<int>(ids.begin() + static_cast<std::ptrdiff_t>(start),
                          ids.begin() + static_cast<std::ptrdiff_t>(end)),
         last && end == ids.size());
    start = end;
  } while (start < ids.size());
}

}  // namespace

void KeepLeavingLink(std::shared_ptr<UnitLink> link) { Leaving().keep(std::move(link)); }

GrpcConnection::GrpcConnection(std::shared_ptr<UnitLink> link) : link_(std::move(link)) {}

GrpcConnection::~GrpcConnection() {
  Locked lock(mutex_);
  if (!disconnected_) link_->shutdown();
}

void GrpcConnection::disconnect() {
  {
    Locked lock(mutex_);
    if (disconnected_) return;
    // Set before the link leaves, so that the destructor does not shut down a link that is now
    // with the keeper.
    disconnected_ = true;
  }
  link_->leave();
  KeepLeavingLink(link_);
}

bool GrpcConnection::bitmapCreated(int bitmapId, const std::string& ripUnitId) {
  if (ripUnitId != link_->ripUnitId()) return false;
  link_->bitmapCreated(bitmapId);
  return true;
}

bool GrpcConnection::sendBitmapList(const std::vector<BitmapIdData>& bitmapList, bool last) {
  InBatches(bitmapList, link_->ripUnitId(), last, [&](const std::vector<int>& ids, bool lastBatch) {
    link_->bitmapList(ids, lastBatch);
  });
  return true;
}

bool GrpcConnection::sendDecrements(const std::vector<BitmapIdData>& bitmapList) {
  InBatches(bitmapList, link_->ripUnitId(), false,
            [&](const std::vector<int>& ids, bool) { link_->decrements(ids); });
  return true;
}

quoni::BitmapInfo GrpcConnection::attachRemote(int bitmapId, const std::string& ripUnitId) {
  return link_->attachRemote(bitmapId, ripUnitId);
}

quoni::FileInfo GrpcConnection::openRemote(int bitmapId, const std::string& ripUnitId,
                                           quoni::OpenMode mode) {
  return link_->openRemote(bitmapId, ripUnitId, mode);
}

bool GrpcConnection::closeRemote(int bitmapId, const std::string& ripUnitId) {
  // This only queues the close: true means accepted, and a later failure is reported by the link,
  // not here.
  link_->closeRemote(bitmapId, ripUnitId);
  return true;
}

bool GrpcConnection::releaseRemote(int bitmapId, const std::string& ripUnitId) {
  link_->releaseRemote(bitmapId, ripUnitId);
  return true;
}

std::string GrpcConnection::getRemoteRoot(const std::string& ripUnitId) {
  return link_->remoteRoot(ripUnitId);
}

}  // namespace kestrin::iface::tolmi::grpcadmin
