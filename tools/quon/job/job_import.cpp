#include "job/job_import.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <stdexcept>

#include "cli/exit_status.h"
#include "job/page_fit.h"
#include "job/synthetic_job.h"
#include "job/widened_page.h"
#include "settings/settings.h"
#include "support/shared_bitmap_memory.h"

namespace kestrin::dovrel::quon::tool {

using iface::quoni::BitmapInfo;

JobImport::JobImport(ServerOwner& owner, const ImportOptions& options,
                     const std::atomic<bool>& interrupted, ImportProgress& progress)
    : owner_(owner),
      options_(options),
      interrupted_(interrupted),
      progress_(progress),
      budget_(JobWindowLimit(CurrentSettings().sharedMemorySize)),
      sharedMemorySize_(CurrentSettings().sharedMemorySize),
      mark_(owner.beginJob()) {}

void JobImport::startStoreThreads() {
  if (started_) return;
  started_ = true;
  try {
    // Counts from 1 because the calling thread is one of the job's threads: 4 starts three store
    // threads, and 1 starts none, which makes add() store each page itself.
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
  try {
    mark_->end();
  } catch (const std::exception&) {
    // A mark left behind only has the next start look for the pages again.
  }
}

int JobImport::pageCount() const {
  Locked lock(mutex_);
  return static_cast<int>(pages_.size());
}

void JobImport::add(image::PageReader& pages, const std::string& source) {
  startStoreThreads();
  const std::size_t input = inputsAdded_++;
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
        places_.push_back({input, number});
        stored_.emplace_back();
      }
      auto pending = std::make_unique<Pending>();
      pending->index = index;
      pending->label = label;
      pending->page = readPage(pages, header, index, packed_, !threads_.empty(), nullptr);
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
      throw PageError(label + ": " + e.what());
    }
  }
}

void JobImport::addInputs(std::size_t count, const InputOpener& open) {
  if (options_.threads <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::unique_ptr<JobInput> input = open(i);
      add(input->pages(), input->name());
    }
    return;
  }
  started_ = true;  // the threads below store what they read
  std::vector<InputState> inputs(count);
  std::vector<std::thread> workers;
  try {
    for (int i = 1; i < options_.threads; ++i) {
      workers.emplace_back([this, &inputs, &open] { readInputs(inputs, open); });
    }
  } catch (...) {
    // The threads already running use inputs and open by reference, so they are told to stop and
    // joined before the exception leaves this frame.
    record(std::current_exception());
    for (std::thread& worker : workers) worker.join();
    throw;
  }
  // The calling thread works as the last of the job's threads.
  readInputs(inputs, open);
  for (std::thread& worker : workers) worker.join();
  inputs.clear();  // closes the inputs
  // The workers end quietly after a failure; here it reaches the caller.
  checkStop();
}

void JobImport::readInputs(std::vector<InputState>& inputs, const InputOpener& open) {
  std::vector<std::uint8_t> packed;  // this thread's buffer of 1-bit pages
  for (;;) {
    std::size_t i = 0;
    {
      Locked lock(mutex_);
      for (;;) {
        if (failed_ || interrupted_) return;
        bool left = false;
        for (i = 0; i < inputs.size(); ++i) {
          if (inputs[i].done) continue;
          left = true;
          if (!inputs[i].busy) break;
        }
        if (!left) {
          lock.unlock();
          giveBackFreeMemory();
          return;
        }
        if (i < inputs.size()) break;
        // The inputs left are being read: one of them may have another page.
        changed_.wait_for(mutex_, std::chrono::milliseconds(100));
      }
      inputs[i].busy = true;
    }
    InputState& state = inputs[i];
    const auto release = [this, &state](bool done) {
      {
        Locked lock(mutex_);
        state.busy = false;
        state.done = state.done || done;
      }
      changed_.notify_all();
    };
    std::unique_ptr<OpenPage> page;
    std::size_t index = 0;
    std::string label;
    try {
      if (!state.input) {
        try {
          state.input = open(i);
        } catch (const std::exception&) {
          record(std::current_exception());
          throw;
        }
      }
      const PagePlace place{i, state.pagesRead + 1};
      label = state.input->name() + ", page " + std::to_string(place.number);
      image::PageHeader header;
      try {
        if (!state.input->pages().next(header)) {
          passTurn(place, true);
          release(true);
          continue;
        }
        state.pagesRead = place.number;
        {
          Locked lock(mutex_);
          index = pages_.size();
          pages_.push_back({state.input->name(), place.number, header, 0, {}});
          places_.push_back(place);
          stored_.emplace_back();
        }
        page = readPage(state.input->pages(), header, index, packed, false, &place);
      } catch (const InterruptedError&) {
        throw;
      } catch (const std::exception& e) {
        record(std::make_exception_ptr(PageError(label + ": " + e.what())));
        throw;
      }
    } catch (const std::exception&) {
      failed_ = true;  // an interruption: the job stops as for a failure
      release(true);
      return;
    }
    release(false);
    progress_.pageRead(page->info.getSize());
    try {
      stored(index, FinishPage(*page, false));
    } catch (const std::exception& e) {
      fail(label, e);
      return;
    }
  }
}

void JobImport::giveBackFreeMemory() {
  constexpr std::int64_t kPiece = std::int64_t{16} << 20;
  if (options_.keepMemoryWarm) return;
  while (!failed_ && !interrupted_ && pagesPending()) {
    if (SharedBitmapMemory::giveBackFreeMemory(kPiece) == 0) return;
  }
}

bool JobImport::pagesPending() const {
  Locked lock(mutex_);
  return std::any_of(stored_.begin(), stored_.end(),
                     [](const StoredPage& page) { return !page.bitmap; });
}

bool JobImport::before(const PagePlace& a, const PagePlace& b) const {
  if (options_.interleaved > 0 && a.number != b.number) return a.number < b.number;
  return a.input != b.input ? a.input < b.input : a.number < b.number;
}

void JobImport::awaitTurn(const PagePlace& place) {
  {
    Locked lock(mutex_);
    // The interrupted flag comes from a signal handler, which notifies nobody: a bounded wait.
    while (!(turn_ == place) && !failed_ && !interrupted_) {
      changed_.wait_for(mutex_, std::chrono::milliseconds(100));
    }
  }
  // The wait also ends when the job stops, without the turn having come; this throws then, so that
  // no bitmap is created out of order.
  checkStop();
}

void JobImport::passTurn(const PagePlace& place, bool last) {
  {
    Locked lock(mutex_);
    if (!(turn_ == place)) return;
    const std::size_t turns = options_.interleaved;
    if (turns > 0) {  // the next input in turn; one that has ended leaves the job complete
      turn_ = place.input + 1 < turns ? PagePlace{place.input + 1, place.number}
                                      : PagePlace{0, place.number + 1};
    } else {
      turn_ = last ? PagePlace{place.input + 1, 1} : PagePlace{place.input, place.number + 1};
    }
  }
  changed_.notify_all();
}

std::unique_ptr<OpenPage> JobImport::readPage(image::PageReader& pages,
                                              const image::PageHeader& header, std::size_t index,
                                              std::vector<std::uint8_t>& packed, bool warmed,
                                              const PagePlace* turn) {
  // Once the job is contone, its pages are decoded at the depth they are stored at.
  const StoredDepth depth =
      options_.depth == StoredDepth::AUTO && contone_ ? StoredDepth::AS_GIVEN : options_.depth;
  const int firstBits =
      depth == StoredDepth::AS_GIVEN || header.bitsPerSample == 1 ? header.bitsPerSample : 1;
  image::PageHeader recorded = header;
  if (options_.resolution > 0) recorded.resolution = options_.resolution;
  CheckPageFits(recorded, firstBits, budget_.limit(), sharedMemorySize_);
  const auto open = [this, &pages, &header, &recorded, index, warmed, turn](int requested) {
    CheckPageFits(recorded, requested, budget_.limit(), sharedMemorySize_);
    if (turn != nullptr) awaitTurn(*turn);
    int bits = requested;
    try {
      bits = storedBits(requested, header);
      if (bits != requested) CheckPageFits(recorded, bits, budget_.limit(), sharedMemorySize_);
    } catch (...) {
      if (turn != nullptr) record(std::current_exception());  // the pages after it wait no more
      throw;
    }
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
    std::unique_ptr<OpenPage> page;
    try {
      page = CreatePage(owner_.quon(), info);
      {
        Locked lock(mutex_);
        created_.push_back(index);
      }
      mark_->add(page->bitmapId);  // before the page is stored
      // The next page's bitmap may be created now, while this one waits for room in the budget.
      if (turn != nullptr) passTurn(*turn, pages.knownLast());
      OpenWindow(*page, owner_.memory(), budget_, !warmed);
    } catch (...) {
      if (turn != nullptr) record(std::current_exception());  // the pages after it wait no more
      throw;
    }
    if (warmed) planWarming(*page, header.separations);
    return page;
  };
  PageTarget target(
      header, depth, open, [this] { checkStop(); }, packed);
  pages.decode(target);
  return target.finish();
}

int JobImport::storedBits(int requested, const image::PageHeader& header) {
  if (options_.depth != StoredDepth::AUTO) return requested;
  if (requested == 1) return contone_ ? std::max(header.bitsPerSample, 8) : 1;
  if (!contone_) turnContone();
  return requested;
}

void JobImport::turnContone() {
  contone_ = true;  // pages decoded from now on skip the 1-bit form
  std::vector<std::size_t> earlier;
  {
    Locked lock(mutex_);
    // The interrupted flag comes from a signal handler, which notifies nobody: a bounded wait.
    while (createdUnstored() && !failed_ && !interrupted_) {
      changed_.wait_for(mutex_, std::chrono::milliseconds(100));
    }
    earlier = created_;
  }
  checkStop();
  for (const std::size_t i : earlier) {
    StoredPage bilevel;
    image::PageHeader header;
    {
      Locked lock(mutex_);
      bilevel = stored_[i];
      header = pages_[i].input;
    }
    if (bilevel.info.getBitsPerSample() != 1) continue;
    const int bits = std::max(header.bitsPerSample, 8);
    header.resolution = bilevel.info.getResolution();
    CheckPageFits(header, bits, budget_.limit(), sharedMemorySize_);
    StoredPage widened =
        StoreWidened(owner_.quon(), owner_.memory(), budget_, *mark_, bilevel, bits);
    {
      Locked lock(mutex_);
      std::swap(stored_[i], widened);
    }
    // widened now holds the 1-bit page's handle: releasing it (with bilevel's) removes it.
  }
}

bool JobImport::createdUnstored() const {
  return std::any_of(created_.begin(), created_.end(),
                     [this](std::size_t i) REQUIRES(mutex_) { return !stored_[i].bitmap; });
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
  // A window expected beyond the job's budget or the mapping is not planned.
  const std::int64_t end = std::min(budget_.limit(), owner_.memory().size());
  // In the order the reading thread writes a window: a row of every plane at a time.
  const std::int64_t plane = size / std::max(separations, 1);
  Locked lock(mutex_);
  // The window after the first one, too: a job takes at least two when its pages are stored
  // while the next is read. More only when it needs them.
  const bool first = warmedWindows_.empty();
  for (const std::int64_t window : {begin, begin + stride}) {
    if (window != begin && !first) break;
    // The insertion fails for an offset planned before, as when a window reuses freed memory, so
    // that memory is not backed twice.
    if (window + size > end || !warmedWindows_.insert(window).second) continue;
    // A 20 MiB window of 4 separations has planes of 5 MiB: first come 4 MiB of each plane, then
    // the last 1 MiB of each, eight pieces in all.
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
      // Closing ends the loop only once the queue is empty, so joining the threads waits for each
      // queued page; warming pieces still left are abandoned.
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
      // Once reading is over or the job stops, backing memory would only delay the join.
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
  const int bitmapId = page.bitmapId;
  {
    Locked lock(mutex_);
    stored_[index] = std::move(page);
  }
  changed_.notify_all();  // turnContone may wait for it
  progress_.pageStored(static_cast<int>(index), bitmapId);
}

void JobImport::fail(const std::string& label, const std::exception& e) {
  record(std::make_exception_ptr(PageError(label + ": cannot store the page: " + e.what())));
}

void JobImport::record(std::exception_ptr failure) {
  {
    Locked lock(mutex_);
    // Later failures are often consequences of the first, so they do not replace it.
    if (!failure_) failure_ = failure;
    // Changed under the lock, so a thread about to wait on changed_ cannot miss it, and one that
    // sees it finds failure_ set.
    failed_ = true;
  }
  changed_.notify_all();
}

void JobImport::checkStop() const {
  if (failed_) {
    std::exception_ptr failure;
    {
      Locked lock(mutex_);
      failure = failure_;
    }
    // Null when readInputs() stopped for an interruption, which it does not record; the test below
    // then throws.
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
  // Makes a second call harmless: the destructor calls this again after commit().
  threads_.clear();
}

std::vector<ImportedPage> JobImport::commit(
    const std::function<void(const std::vector<int>&)>& beforePersist) {
  stopThreads();
  checkStop();
  std::vector<ImportedPage> pages;
  std::vector<int> ids;
  {
    Locked lock(mutex_);
    // In the job's order: threads that read several inputs at once add their pages as they come.
    const std::vector<PagePlace> places = places_;
    std::vector<std::size_t> order(pages_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [this, &places](std::size_t a, std::size_t b) {
      return before(places[a], places[b]);
    });
    for (const std::size_t i : order) {
      if (!stored_[i].bitmap) throw std::logic_error("a page of the job was not stored");
      pages_[i].bitmapId = stored_[i].bitmapId;
      pages_[i].info = stored_[i].info;
      ids.push_back(stored_[i].bitmapId);
      pages.push_back(pages_[i]);
    }
  }
  if (beforePersist) beforePersist(ids);
  owner_.persist(ids);
  std::vector<StoredPage> stored;
  {
    Locked lock(mutex_);
    stored.swap(stored_);
  }
  stored.clear();  // the pages are persistent: releasing the handles keeps them
  mark_->commit();
  return pages;
}

}  // namespace kestrin::dovrel::quon::tool
