#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "image/page.h"
#include "interfaces/thread_annotations.h"
#include "job/import_progress.h"
#include "job/page_store.h"
#include "job/page_target.h"
#include "quoni/types.h"
#include "server_owner/server_owner.h"
#include "storage/job_mark.h"

namespace kestrin::dovrel::quon::tool {

struct ImportOptions {
  iface::quoni::BitmapType type = iface::quoni::kDefaultBitmapType;
  int resolution = 0;                     // recorded instead of the input's, when positive
  StoredDepth depth = StoredDepth::AUTO;  // AUTO: for the whole job (see JobImport)
  int threads = 4;  // in all: 1 reads and stores each page in turn; N > 1 reads one input on one
                    // and stores on N - 1, or several inputs on all N (addInputs)
  // Keeps the freed window memory backed after the last page, for the next job of a served unit;
  // a command that ends after its job gives it back while the last pages are stored.
  bool keepMemoryWarm = false;
};

// A failure in a page of the job, "SOURCE, page N: cause".
class PageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An input of a job, opened: its pages and its name for messages.
class JobInput {
 public:
  virtual ~JobInput() = default;
  virtual image::PageReader& pages() = 0;
  virtual const std::string& name() const = 0;
};

// Opens input `index` of a job (from 0, in the job's order). Throws std::runtime_error naming it.
using InputOpener = std::function<std::unique_ptr<JobInput>(std::size_t index)>;

// A page of the job, for its report.
struct ImportedPage {
  std::string source;  // the input's name
  int number = 0;      // in its input, from 1
  image::PageHeader input;
  int bitmapId = 0;
  iface::quoni::BitmapInfo info;  // as stored, with its compressed size
};

// One job of pages read from inputs and stored on a started server, as a RIP unit stores a
// print job: the calling thread reads each page and decodes it row by row straight into the
// shared-memory window of a new bitmap; store threads take the filled windows, add the
// thumbnail, store them and add the thumbnail through the file path, while the next page is
// read. Every page is checked against the shared memory a job may use before it is decoded.
// Fresh shared memory costs more to fault in than to write, so the job backs it with pages in
// bulk: with one thread the reading thread each window as it opens it; with more, the store
// threads, while no page waits for them, each window the reading thread opens (and the one after
// the first), in the order the reading thread writes them, so that it seldom faults a page in
// itself. Memory that no window of the job takes is left alone: it would only cost its release
// at the end.
// Several inputs (addInputs) are read on all the job's threads at once: each thread takes the
// first input that no other thread reads, reads its next page into a window, lets the input go
// and stores the page itself. The pages keep the job's order (inputs in order, pages in order),
// and so do their bitmap ids: a page's bitmap is created only after the one before it in the job,
// which a thread knows once the page before is known to be its input's last (a file that ends
// with its raster) or the input before has ended.
// Under StoredDepth::AUTO the job is stored at one depth: at 1 bit per sample while every page of
// it is bilevel (each sample 0 or the largest value), else at a contone depth, each page at the
// depth its input gives and a page given at 1 bit at 8. The pages before the first contone one
// were stored at 1 bit: before that page's bitmap is made, they are stored again at their
// contone depth (new bitmaps, in the job's order, so the ids still follow the pages) and the
// 1-bit ones released.
// Nothing is persistent until commit(): a failure, an interruption or the destructor releases
// every handle, and the server removes what was stored, so a job is all or nothing; the job's
// mark in the store (JobMark) has the next start remove what a killed job stored.
//
// Control thread only (construct, add, commit, destroy); the interrupted flag may be set from a
// signal handler. Lock order: mutex_ is a leaf (no call out while it is held).
class JobImport {
 public:
  JobImport(ServerOwner& owner, const ImportOptions& options, const std::atomic<bool>& interrupted,
            ImportProgress& progress);
  // Stops and joins the store threads, releases every handle.
  ~JobImport();
  JobImport(const JobImport&) = delete;
  JobImport& operator=(const JobImport&) = delete;

  // Reads every page of the input and stores it as the next pages of the job. Throws the first
  // failure of reading or storing as PageError "SOURCE, page N: cause", or InterruptedError; the
  // job is then to be dropped.
  void add(image::PageReader& pages, const std::string& source);
  // Reads and stores every page of `count` inputs as the next pages of the job: with one thread or
  // one input as add() does, else on all the job's threads at once (see above). Throws as add()
  // does, and the opener's failure as it is. REQUIRES: no add() before.
  void addInputs(std::size_t count, const InputOpener& open);
  // Waits until every page is stored, makes the job persistent (in page order) through the
  // administration server and releases the handles. Throws as add() does. `beforePersist`, when
  // given, learns the job's bitmap ids (in page order) before they become persistent, so that a
  // caller can record them durably first; what it throws drops the job.
  std::vector<ImportedPage> commit(
      const std::function<void(const std::vector<int>&)>& beforePersist = {});
  int pageCount() const EXCLUDES(mutex_);

 private:
  struct Pending {
    std::size_t index = 0;
    std::string label;  // "SOURCE, page N"
    std::unique_ptr<OpenPage> page;
  };

  // A piece of shared memory to back with pages, [offset, offset + length).
  struct WarmPiece {
    std::int64_t offset = 0;
    std::int64_t length = 0;
  };

  // An input that addInputs reads. `busy` and `done` are guarded by mutex_; the rest belongs to
  // the thread that set `busy`.
  struct InputState {
    std::unique_ptr<JobInput> input;
    int pagesRead = 0;
    bool busy = false;
    bool done = false;
  };
  // A page's place in the job: its input (in the job's order) and its number there.
  struct PagePlace {
    std::size_t input = 0;
    int number = 0;
    bool operator==(const PagePlace&) const = default;
  };

  // Reads page `index` into a new window. With `warmed`, the store threads back its memory;
  // `turn`, when given, is the page's place, whose bitmap waits for the one before it in the job.
  std::unique_ptr<OpenPage> readPage(image::PageReader& pages, const image::PageHeader& header,
                                     std::size_t index, std::vector<std::uint8_t>& packed,
                                     bool warmed, const PagePlace* turn);
  // The depth to make a page's bitmap at when its decoding asks for `requested` bits: the job's
  // depth under AUTO (which the first contone page turns contone), else what it asks. REQUIRES:
  // the page's bitmap is the next one of the job to be made (its turn).
  int storedBits(int requested, const image::PageHeader& header) EXCLUDES(mutex_);
  // AUTO: turns the job contone once every page made so far is stored, storing those again at
  // their contone depth. REQUIRES: as storedBits.
  void turnContone() EXCLUDES(mutex_);
  bool createdUnstored() const REQUIRES(mutex_);  // a page with a bitmap is not stored yet
  // addInputs on one thread: takes inputs and pages until none is left or the job stops.
  void readInputs(std::vector<InputState>& inputs, const InputOpener& open) EXCLUDES(mutex_);
  // Once every input has ended, no window opens again: while other threads still store the last
  // pages, the memory of the windows already closed is given back in small pieces, on this idle
  // thread, instead of all of it in the teardown after the last page.
  void giveBackFreeMemory() EXCLUDES(mutex_);
  bool pagesPending() const EXCLUDES(mutex_);  // a page of the job is not stored yet
  // Waits until the page's bitmap is the next one of the job to be created.
  void awaitTurn(const PagePlace& place) EXCLUDES(mutex_);
  // The page at `place` was created (and is its input's last, when `last`) or, with no page,
  // its input ended before it: the next turn.
  void passTurn(const PagePlace& place, bool last) EXCLUDES(mutex_);
  void startStoreThreads();
  // When a window opened: the pieces of it (and after the job's first window those of the next
  // one) for the store threads to back, unless planned before.
  void planWarming(const OpenPage& page, int separations) EXCLUDES(mutex_);
  void warm(const WarmPiece& piece);  // best effort; never throws
  void storeLoop() EXCLUDES(mutex_);
  void stored(std::size_t index, StoredPage page) EXCLUDES(mutex_);
  void fail(const std::string& label, const std::exception& e) EXCLUDES(mutex_);
  // Keeps the job's first failure and stops it.
  void record(std::exception_ptr failure) EXCLUDES(mutex_);
  // Throws the failure of a store thread, or InterruptedError, once either happened.
  void checkStop() const EXCLUDES(mutex_);
  void stopThreads() EXCLUDES(mutex_);

  ServerOwner& owner_;
  const ImportOptions options_;
  const std::atomic<bool>& interrupted_;
  ImportProgress& progress_;
  WindowBudget budget_;
  const std::int64_t sharedMemorySize_;
  std::unique_ptr<JobMark> mark_;      // in the store from the job's first bitmap until commit()
  std::atomic<bool> failed_{false};    // a store thread failed, or the job is dropped
  std::atomic<bool> finished_{false};  // the pages are all read: warming stops
  std::atomic<bool> contone_{false};   // AUTO: a page of the job is not bilevel
  mutable Mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::unique_ptr<Pending>> queue_ GUARDED_BY(mutex_);
  std::deque<WarmPiece> warming_ GUARDED_BY(mutex_);         // taken after the pages
  std::set<std::int64_t> warmedWindows_ GUARDED_BY(mutex_);  // offsets planned for warming
  bool closed_ GUARDED_BY(mutex_) = false;                   // no more pages come
  std::vector<ImportedPage> pages_ GUARDED_BY(mutex_);
  std::vector<PagePlace> places_ GUARDED_BY(mutex_);     // of pages_, for the job's order
  std::vector<std::size_t> created_ GUARDED_BY(mutex_);  // pages_ with a bitmap, in job order
  PagePlace turn_ GUARDED_BY(mutex_){0, 1};              // addInputs: the next bitmap to create
  std::size_t inputsAdded_ = 0;                          // the control thread's (add)
  std::vector<StoredPage> stored_ GUARDED_BY(mutex_);    // the handles, by page index
  std::exception_ptr failure_ GUARDED_BY(mutex_);        // a store thread's first failure
  std::vector<std::thread> threads_;                     // the control thread's
  bool started_ = false;                                 // the control thread's: threads_ started
  std::vector<std::uint8_t> packed_;                     // the control thread's (PageTarget)
};

}  // namespace kestrin::dovrel::quon::tool
