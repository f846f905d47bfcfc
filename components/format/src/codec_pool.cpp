#include "codec_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "interfaces/thread_annotations.h"
#include "settings/settings.h"

namespace kestrin::dovrel::quon::codecpool {

namespace {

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
// valid whenever it is called. mutex_ is a leaf.
class BandRun {
 public:
  BandRun(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work)
      : threads_(threads), count_(count), work_(work), done_(count, 0) {}
  BandRun(const BandRun&) = delete;
  BandRun& operator=(const BandRun&) = delete;

  // The threads the run may code on, its caller included.
  unsigned threads() const { return threads_; }

  // Whether a piece is left to claim.
  bool wantsHelp() EXCLUDES(mutex_) {
    Locked lock(mutex_);
    return !failure_ && next_ < count_;
  }

  // A helper's part: one piece, if one is left to claim.
  void helpOnce() EXCLUDES(mutex_) {
    Locked lock(mutex_);
    runNext();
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
      } else if (!runNext()) {
        changed_.wait(mutex_);  // the piece waited for runs on a helper
      }
    }
    while (running_ > 0) changed_.wait(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Claims the next piece and runs it with the lock released; false when none is left.
  // REQUIRES: mutex_ held.
  bool runNext() REQUIRES(mutex_) {
    if (failure_ || next_ >= count_) return false;
    const std::size_t piece = next_++;
    ++running_;
    std::exception_ptr error;
    {
      Unlocked unlocked(mutex_);
      try {
        if (PieceObserver()) PieceObserver()(piece);
        work_(piece);
      } catch (...) {
        error = std::current_exception();
      }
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

  const unsigned threads_;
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
// helpers one transfer asked for; they live until the process ends (detached). The runs whose
// callers are in RunBands are the pool's work: a free thread takes one piece at a time from the
// next of them (in turn) that has pieces left, so the threads spread over the pages coded at
// once and move to a new one as it starts. A run is helped only while fewer threads code than
// it may use (the callers in RunBands that asked for helpers, and the helpers running a piece):
// many pages coded at once share the cores instead of each bringing threads onto them.
// Lock order: mutex_ before a run's mutex.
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

  // A caller that may use up to `helpers` helpers begins its run (starting threads up to that
  // many).
  void lead(const std::shared_ptr<BandRun>& run, unsigned helpers) EXCLUDES(mutex_) {
    Locked lock(mutex_);
    ++leaders_;
    runs_.push_back(run);
    while (threads_ < helpers) {
      // A machine out of threads codes this page with the helpers it has: fewer threads are
      // slower, never a failed store or load.
      try {
        std::thread([this] { serve(); }).detach();  // it looks for a run as it starts
      } catch (const std::system_error&) {
        break;
      }
      ++threads_;
    }
    // Only as many waiting threads as may help wake up: many pages coded at once leave no room,
    // and waking every thread for nothing cost more than the pieces.
    const unsigned coding = leaders_ + working_;
    const unsigned room = run->threads() > coding ? run->threads() - coding : 0;
    for (unsigned i = std::min({room, helpers, waiting_}); i > 0; --i) ready_.notifyOne();
  }

  // The caller of lead() is done with its run: its place may go to a helper of another run.
  void led(const std::shared_ptr<BandRun>& run) EXCLUDES(mutex_) {
    Locked lock(mutex_);
    --leaders_;
    runs_.erase(std::find(runs_.begin(), runs_.end(), run));
    if (!runs_.empty() && waiting_ > 0) ready_.notifyOne();
  }

 private:
  Pool() = default;

  void serve() EXCLUDES(mutex_) {
    Locked lock(mutex_);
    for (;;) {
      std::shared_ptr<BandRun> run = nextRun();
      if (!run) {
        ++waiting_;
        ready_.wait(mutex_);
        --waiting_;
        continue;
      }
      // After the piece this thread looks for the next itself: what it frees is its own room.
      ++working_;
      {
        Unlocked unlocked(mutex_);
        run->helpOnce();
        run.reset();  // the last reference may be this one
      }
      --working_;
    }
  }

  // The next run, in turn, that has a piece to claim and room for a helper; none when no run
  // has. REQUIRES: mutex_ held.
  std::shared_ptr<BandRun> nextRun() REQUIRES(mutex_) {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      const std::size_t at = (turn_ + i) % runs_.size();
      const std::shared_ptr<BandRun>& run = runs_[at];
      if (leaders_ + working_ < run->threads() && run->wantsHelp()) {
        turn_ = at + 1;
        return run;
      }
    }
    return nullptr;
  }

  Mutex mutex_;
  CondVar ready_;
  unsigned threads_ GUARDED_BY(mutex_) = 0;
  unsigned leaders_ GUARDED_BY(mutex_) = 0;  // callers in RunBands that asked for helpers
  unsigned working_ GUARDED_BY(mutex_) = 0;  // helpers running a piece
  unsigned waiting_ GUARDED_BY(mutex_) = 0;  // threads waiting for a run to help
  std::vector<std::shared_ptr<BandRun>> runs_ GUARDED_BY(mutex_);  // of the leaders
  std::size_t turn_ GUARDED_BY(mutex_) = 0;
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
  threads = std::max(threads, 1u);
  auto run = std::make_shared<BandRun>(count, threads, work);
  const std::size_t helpers = std::min<std::size_t>(threads - 1, count - 1);
  if (helpers == 0) {
    run->lead(inOrder);
    return;
  }
  Pool& pool = Pool::Instance();
  pool.lead(run, static_cast<unsigned>(helpers));
  try {
    run->lead(inOrder);
  } catch (...) {
    pool.led(run);
    throw;
  }
  pool.led(run);
}

ScopedPieceObserver::ScopedPieceObserver(std::function<void(std::size_t)> observer) {
  PieceObserver() = std::move(observer);
}

ScopedPieceObserver::~ScopedPieceObserver() { PieceObserver() = nullptr; }

}  // namespace kestrin::dovrel::quon::codecpool
