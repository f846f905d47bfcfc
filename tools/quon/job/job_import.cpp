#include "job/job_import.h"

#include <algorithm>
#include <stdexcept>

#include "cli/exit_status.h"
#include "job/page_fit.h"
#include "job/print_job.h"
#include "settings/settings.h"

namespace kestrin::dovrel::quon::tool {

using iface::quoni::BitmapInfo;

JobImport::JobImport(ServerOwner& owner, const ImportOptions& options,
                     const std::atomic<bool>& interrupted, ImportProgress& progress)
    : owner_(owner),
      options_(options),
      interrupted_(interrupted),
      progress_(progress),
      budget_(JobWindowLimit(CurrentSettings().sharedMemorySize)),
      sharedMemorySize_(CurrentSettings().sharedMemorySize) {
  try {
    for (int i = 1; i < options_.threads; ++i) threads_.emplace_back([this] { storeLoop(); });
  } catch (...) {
    stopThreads();
    throw;
  }
}

JobImport::~JobImport() {
  failed_ = true;
  stopThreads();
  std::deque<std::unique_ptr<Pending>> queued;
  std::vector<StoredPage> stored;
  {
    Locked lock(mutex_);
    queued.swap(queue_);
    stored.swap(stored_);
  }
  queued.clear();  // closes windows that were not stored
  stored.clear();  // releases the handles: the server removes what is not persistent
}

int JobImport::pageCount() const {
  Locked lock(mutex_);
  return static_cast<int>(pages_.size());
}

void JobImport::add(image::PageReader& pages, const std::string& source) {
  for (int number = 1;; ++number) {
    checkStop();
    const std::string label = source + ", page " + std::to_string(number);
    try {
      image::PageHeader header;
      if (!pages.next(header)) return;
      std::size_t index = 0;
      {
        Locked lock(mutex_);
        index = pages_.size();
        pages_.push_back({source, number, header, 0, {}});
        stored_.emplace_back();
      }
      auto pending = std::make_unique<Pending>();
      pending->index = index;
      pending->label = label;
      pending->page = readPage(pages, header);
      progress_.pageRead(pending->page->info.getSize());
      if (threads_.empty()) {
        try {
          stored(index, FinishPage(*pending->page, false));
        } catch (const std::exception& e) {
          throw std::runtime_error("cannot store the page: " + std::string(e.what()));
        }
        continue;
      }
      Locked lock(mutex_);
      queue_.push_back(std::move(pending));
      changed_.notify_one();
    } catch (const InterruptedError&) {
      throw;
    } catch (const std::exception& e) {
      checkStop();  // a store thread's failure or an interruption comes first
      throw std::runtime_error(label + ": " + e.what());
    }
  }
}

std::unique_ptr<OpenPage> JobImport::readPage(image::PageReader& pages,
                                              const image::PageHeader& header) {
  const int storedBits = options_.depth == StoredDepth::AS_GIVEN || header.bitsPerSample == 1
                             ? header.bitsPerSample
                             : 1;
  image::PageHeader recorded = header;
  if (options_.resolution > 0) recorded.resolution = options_.resolution;
  CheckPageFits(recorded, storedBits, budget_.limit(), sharedMemorySize_);
  const auto open = [this, &header, &recorded](int bits) {
    CheckPageFits(recorded, bits, budget_.limit(), sharedMemorySize_);
    BitmapInfo info;
    info.setType(options_.type);
    info.setWidth(header.width);
    info.setHeight(header.height);
    info.setSeparations(header.separations);
    info.setBitsPerSample(bits);
    info.setResolution(recorded.resolution);
    info.setSize(static_cast<int>(
        image::PlanarBytes(header.width, header.height, header.separations, bits)));
    // With store threads, they back the memory of the job's windows, from the first one on.
    auto page = OpenNewPage(owner_.quon(), info, owner_.memory(), budget_, threads_.empty());
    if (!threads_.empty()) planWarming(*page, header.separations);
    return page;
  };
  PageTarget target(
      header, options_.depth, open, [this] { checkStop(); }, packed_);
  pages.decode(target);
  return target.finish();
}

void JobImport::planWarming(const OpenPage& page, int separations) {
  constexpr std::int64_t kPiece = std::int64_t{4} << 20;
  constexpr std::int64_t kPageSize = 4096;
  const auto* base = static_cast<const std::uint8_t*>(owner_.memory().address(0));
  const std::int64_t begin = page.window->data() - base;
  const auto size = static_cast<std::int64_t>(page.window->size());
  // The allocator places a window in memory that an earlier one freed, else after the windows
  // in use, at a page-aligned offset.
  const std::int64_t stride = (size + kPageSize - 1) / kPageSize * kPageSize;
  const std::int64_t end = std::min(budget_.limit(), owner_.memory().size());
  // In the order the reading thread writes a window: a row of every plane at a time.
  const std::int64_t plane = size / std::max(separations, 1);
  Locked lock(mutex_);
  // The window after the first one, too: a job takes at least two when its pages are stored
  // while the next is read. More only when it needs them.
  const bool first = warmedWindows_.empty();
  for (const std::int64_t window : {begin, begin + stride}) {
    if (window != begin && !first) break;
    if (window + size > end || !warmedWindows_.insert(window).second) continue;
    for (std::int64_t band = 0; band < plane; band += kPiece) {
      for (int s = 0; s < separations; ++s) {
        const std::int64_t offset = window + s * plane + band;
        warming_.push_back({offset, std::min(kPiece, plane - band)});
      }
    }
  }
  changed_.notify_all();
}

void JobImport::warm(const WarmPiece& piece) {
  try {
    PopulateMemory(static_cast<std::uint8_t*>(owner_.memory().address(
                       static_cast<int>(piece.offset), static_cast<int>(piece.length))),
                   static_cast<std::size_t>(piece.length));
  } catch (const std::out_of_range&) {
    // Best effort, as backing memory is: a piece outside the mapping is left to fault in.
  }
}

void JobImport::storeLoop() {
  for (;;) {
    std::unique_ptr<Pending> pending;
    WarmPiece piece;
    {
      Locked lock(mutex_);
      while (!closed_ && queue_.empty() && warming_.empty()) changed_.wait(mutex_);
      if (queue_.empty() && closed_) return;
      if (queue_.empty()) {
        piece = warming_.front();
        warming_.pop_front();
      } else {
        pending = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!pending) {
      if (!finished_ && !failed_ && !interrupted_) warm(piece);
      continue;
    }
    if (failed_ || interrupted_) continue;  // dropping it closes the window
    try {
      stored(pending->index, FinishPage(*pending->page, false));
    } catch (const std::exception& e) {
      fail(pending->label, e);
    }
  }
}

void JobImport::stored(std::size_t index, StoredPage page) {
  {
    Locked lock(mutex_);
    stored_[index] = std::move(page);
  }
  progress_.pageStored();
}

void JobImport::fail(const std::string& label, const std::exception& e) {
  Locked lock(mutex_);
  if (!failure_) {
    failure_ =
        std::make_exception_ptr(std::runtime_error(label + ": cannot store the page: " + e.what()));
  }
  failed_ = true;
}

void JobImport::checkStop() const {
  if (failed_) {
    std::exception_ptr failure;
    {
      Locked lock(mutex_);
      failure = failure_;
    }
    if (failure) std::rethrow_exception(failure);
  }
  if (interrupted_) throw InterruptedError("interrupted; none of the job's pages were kept");
}

void JobImport::stopThreads() {
  finished_ = true;
  {
    Locked lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

std::vector<ImportedPage> JobImport::commit() {
  stopThreads();
  checkStop();
  std::vector<ImportedPage> pages;
  std::vector<int> ids;
  {
    Locked lock(mutex_);
    for (std::size_t i = 0; i < pages_.size(); ++i) {
      if (!stored_[i].bitmap) throw std::logic_error("a page of the job was not stored");
      pages_[i].bitmapId = stored_[i].bitmapId;
      pages_[i].info = stored_[i].info;
      ids.push_back(stored_[i].bitmapId);
    }
    pages = pages_;
  }
  owner_.persist(ids);
  std::vector<StoredPage> stored;
  {
    Locked lock(mutex_);
    stored.swap(stored_);
  }
  stored.clear();  // the pages are persistent: releasing the handles keeps them
  return pages;
}

}  // namespace kestrin::dovrel::quon::tool
