#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image/page.h"
#include "interfaces/thread_annotations.h"
#include "job/import_progress.h"
#include "job/page_store.h"
#include "job/page_target.h"
#include "quoni/types.h"
#include "server/server_owner.h"

namespace kestrin::dovrel::quon::tool {

struct ImportOptions {
  iface::quoni::BitmapType type = iface::quoni::kDefaultBitmapType;
  int resolution = 0;  // recorded instead of the input's, when positive
  StoredDepth depth = StoredDepth::AUTO;
  int threads = 4;  // in all: 1 reads and stores each page in turn, N > 1 reads on one and stores
                    // on N - 1
};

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
// Nothing is persistent until commit(): a failure, an interruption or the destructor releases
// every handle, and the server removes what was stored, so a job is all or nothing.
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
  // failure of reading or storing as std::runtime_error "SOURCE, page N: cause", or
  // InterruptedError; the job is then to be dropped.
  void add(image::PageReader& pages, const std::string& source);
  // Waits until every page is stored, makes the job persistent (in page order) through the
  // administration server and releases the handles. Throws as add() does.
  std::vector<ImportedPage> commit();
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

  std::unique_ptr<OpenPage> readPage(image::PageReader& pages, const image::PageHeader& header);
  // When a window opened: the pieces of it (and after the job's first window those of the next
  // one) for the store threads to back, unless planned before.
  void planWarming(const OpenPage& page, int separations) EXCLUDES(mutex_);
  void warm(const WarmPiece& piece);  // best effort; never throws
  void storeLoop() EXCLUDES(mutex_);
  void stored(std::size_t index, StoredPage page) EXCLUDES(mutex_);
  void fail(const std::string& label, const std::exception& e) EXCLUDES(mutex_);
  // Throws the failure of a store thread, or InterruptedError, once either happened.
  void checkStop() const EXCLUDES(mutex_);
  void stopThreads() EXCLUDES(mutex_);

  ServerOwner& owner_;
  const ImportOptions options_;
  const std::atomic<bool>& interrupted_;
  ImportProgress& progress_;
  WindowBudget budget_;
  const std::int64_t sharedMemorySize_;
  std::atomic<bool> failed_{false};    // a store thread failed, or the job is dropped
  std::atomic<bool> finished_{false};  // the pages are all read: warming stops
  mutable Mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::unique_ptr<Pending>> queue_ GUARDED_BY(mutex_);
  std::deque<WarmPiece> warming_ GUARDED_BY(mutex_);         // taken after the pages
  std::set<std::int64_t> warmedWindows_ GUARDED_BY(mutex_);  // offsets planned for warming
  bool closed_ GUARDED_BY(mutex_) = false;                   // no more pages come
  std::vector<ImportedPage> pages_ GUARDED_BY(mutex_);
  std::vector<StoredPage> stored_ GUARDED_BY(mutex_);  // the handles, by page index
  std::exception_ptr failure_ GUARDED_BY(mutex_);      // a store thread's first failure
  std::vector<std::thread> threads_;                   // the control thread's
  std::vector<std::uint8_t> packed_;                   // the reading thread's (PageTarget)
};

}  // namespace kestrin::dovrel::quon::tool
