#pragma once

#include <cstddef>
#include <functional>

namespace kestrin::dovrel::quon::codecpool {

// The threads that code the bands of one page: the codecThreads setting, or (0, the default)
// the cores this process may run on (sched_getaffinity). At least 1.
unsigned CodecThreads();
unsigned AvailableCores();

// Runs work(i) once for every piece i in [0, count), claimed in increasing order, on the calling
// thread and on up to threads - 1 helpers of the process's one pool of codec threads. The
// caller works on its own pieces as well, so it never waits for a pool thread to be free (many
// transfers may share a busy pool), and with threads == 1 everything runs on the caller alone.
// The pool's threads take one piece at a time from the runs in progress in turn, so they spread
// over the pages coded at once; a run is helped only while fewer than `threads` threads of the
// process code bands (the callers that asked for helpers and the helpers running a piece).
// The caller also runs inOrder(i) for every i in increasing order, each as soon as work(i) and
// inOrder(i - 1) have run (to hand the pieces on in order, such as writing frames to a file);
// inOrder never runs on a helper. After a failure of any call no new piece is started; RunBands
// returns once no call runs any more, rethrowing the first failure. Returns only when no helper
// still runs a piece, so work may refer to the caller's stack.
// Thread-safe: any number of threads may run transfers at once.
void RunBands(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work,
              const std::function<void(std::size_t)>& inOrder = nullptr);

// For tests: calls observer(piece) on the thread that is about to run the piece, outside every
// lock of the pool, while the object lives (a gate there shows that pieces run at once). One at a
// time; install it while no transfer runs.
class ScopedPieceObserver {
 public:
  explicit ScopedPieceObserver(std::function<void(std::size_t)> observer);
  ~ScopedPieceObserver();
  ScopedPieceObserver(const ScopedPieceObserver&) = delete;
  ScopedPieceObserver& operator=(const ScopedPieceObserver&) = delete;
};

}  // namespace kestrin::dovrel::quon::codecpool
