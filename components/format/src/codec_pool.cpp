#include "codec_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "interfaces/thread_annotations.h"
#include "settings/settings.h"

namespace kestrin::dovrel::quon::codecpool {

namespace {

// Helpers running a piece now, in every run of the process.
std::atomic<unsigned> workingHelpers{0};

// The test observer of the pieces; set only while no transfer runs.
std::function<void(std::size_t)>& PieceObserver() {
  static std::function<void(std::size_t)> observer;
  return observer;
}

// One call of RunBands, shared by its caller and the helpers that join it.
//
// Invariants: pieces [0, next) are claimed; running of them have not finished yet; done[i] is set
// once work(i) has returned (or failed). No piece is claimed once failure is set. work is only
// called for a claimed piece, and the caller does not return while running > 0, so *work is
// valid whenever it is called.
class BandRun {
 public:
  BandRun(std::size_t count, const std::function<void(std::size_t)>& work)
      : count_(count), work_(work), done_(count, 0) {}
  BandRun(const BandRun&) = delete;
  BandRun& operator=(const BandRun&) = delete;

  // A helper's part: pieces until none is left to claim.
  void help() EXCLUDES(mutex_) {
    Locked lock(mutex_);
    while (runNext(true)) {
    }
  }

  // The caller's part: its own pieces, and the in-order calls, until every piece has run.
  void lead(const std::function<void(std::size_t)>& inOrder) EXCLUDES(mutex_) {
    Locked lock(mutex_);
    for (std::size_t ordered = 0; ordered < count_ && !failure_;) {
      if (done_[ordered]) {
        std::exception_ptr error;
        if (inOrder) {
          Unlocked unlocked(mutex_);
          try {
            inOrder(ordered);
          } catch (...) {
            error = std::current_exception();
          }
        }
        if (error) fail(error);
        ++ordered;
      } else if (!runNext(false)) {
        changed_.wait(mutex_);  // the piece waited for runs on a helper
      }
    }
    while (running_ > 0) changed_.wait(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Claims the next piece and runs it with the lock released; false when none is left.
  // REQUIRES: mutex_ held.
  bool runNext(bool helper) REQUIRES(mutex_) {
    if (failure_ || next_ >= count_) return false;
    const std::size_t piece = next_++;
    ++running_;
    std::exception_ptr error;
    {
      Unlocked unlocked(mutex_);
      if (helper) workingHelpers.fetch_add(1, std::memory_order_relaxed);
      try {
        if (PieceObserver()) PieceObserver()(piece);
        work_(piece);
      } catch (...) {
        error = std::current_exception();
      }
      if (helper) workingHelpers.fetch_sub(1, std::memory_order_relaxed);
    }
    --running_;
    done_[piece] = 1;
    if (error) fail(error);
    changed_.notifyAll();
    return true;
  }

  void fail(std::exception_ptr error) REQUIRES(mutex_) {
    if (!failure_) failure_ = error;
  }

  const std::size_t count_;
  const std::function<void(std::size_t)>& work_;
  Mutex mutex_;
  CondVar changed_;
  std::size_t next_ GUARDED_BY(mutex_) = 0;
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  std::vector<char> done_ GUARDED_BY(mutex_);
  std::exception_ptr failure_ GUARDED_BY(mutex_);
};

// The process's codec threads: started as transfers ask for them, never more than the most
// helpers one transfer asked for; they live until the process ends (detached). A queued run is
// helped by the first free thread; a run that has no piece left by then costs a lock. A transfer
// gets helpers only while fewer threads code than it may use (the callers in RunBands that asked
// for helpers, and the helpers running a piece): many pages coded at once share the cores
// instead of each bringing threads of its own onto them.
class Pool {
 public:
  static Pool& Instance() {
    static Mutex mutex;
    static Pool* pool GUARDED_BY(mutex) = nullptr;
    static pid_t owner GUARDED_BY(mutex) = 0;
    Locked lock(mutex);
    // A forked child has none of its parent's threads: it starts a pool of its own.
    if (pool == nullptr || owner != ::getpid()) {
      pool = new Pool;
      owner = ::getpid();
    }
    return *pool;
  }

  // A caller that codes on up to `threads` threads begins: up to `helpers` free threads join its
  // run (threads are started up to that many), as long as no more than `threads` code at once.
  void lead(const std::shared_ptr<BandRun>& run, unsigned threads, unsigned helpers)
      EXCLUDES(mutex_) {
    Locked lock(mutex_);
    ++leaders_;
    while (threads_ < helpers) {
      std::thread([this] { serve(); }).detach();
      ++threads_;
      ++idle_;
    }
    const unsigned coding = leaders_ + workingHelpers.load(std::memory_order_relaxed);
    const unsigned room = threads > coding ? threads - coding : 0;
    const unsigned posted = std::min({helpers, idle_, room});
    for (unsigned i = 0; i < posted; ++i) runs_.push_back(run);
    idle_ -= posted;
    if (posted > 0) ready_.notifyAll();
  }
  // The caller of lead() is done.
  void led() EXCLUDES(mutex_) {
    Locked lock(mutex_);
    --leaders_;
  }

 private:
  Pool() = default;

  void serve() EXCLUDES(mutex_) {
    Locked lock(mutex_);
    for (;;) {
      while (runs_.empty()) ready_.wait(mutex_);
      std::shared_ptr<BandRun> run = std::move(runs_.front());
      runs_.pop_front();
      {
        Unlocked unlocked(mutex_);
        run->help();
        run.reset();  // the last reference may be this one
      }
      ++idle_;
    }
  }

  Mutex mutex_;
  CondVar ready_;
  unsigned threads_ GUARDED_BY(mutex_) = 0;
  unsigned idle_ GUARDED_BY(mutex_) = 0;     // threads not yet given a run
  unsigned leaders_ GUARDED_BY(mutex_) = 0;  // callers in RunBands that asked for helpers
  std::deque<std::shared_ptr<BandRun>> runs_ GUARDED_BY(mutex_);
};

}  // namespace

unsigned AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned CodecThreads() {
  const int configured = CurrentSettings().codecThreads;
  return configured > 0 ? static_cast<unsigned>(configured) : AvailableCores();
}

void RunBands(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work,
              const std::function<void(std::size_t)>& inOrder) {
  if (count == 0) return;
  auto run = std::make_shared<BandRun>(count, work);
  const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u) - 1, count - 1);
  if (helpers == 0) {
    run->lead(inOrder);
    return;
  }
  Pool& pool = Pool::Instance();
  pool.lead(run, threads, static_cast<unsigned>(helpers));
  try {
    run->lead(inOrder);
  } catch (...) {
    pool.led();
    throw;
  }
  pool.led();
}

ScopedPieceObserver::ScopedPieceObserver(std::function<void(std::size_t)> observer) {
  PieceObserver() = std::move(observer);
}

ScopedPieceObserver::~ScopedPieceObserver() { PieceObserver() = nullptr; }

}  // namespace kestrin::dovrel::quon::codecpool
