#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "format/test_page.h"
#include "job/progress.h"
#include "quoni/types.h"
#include "server_owner/server_owner.h"

namespace kestrin::dovrel::quon::tool {

// One print job of a RIP unit: synthetic A4 pages.
struct JobSpec {
  int pages = 8;
  int resolution = 300;
  int separations = 4;
  int bitsPerSample = 8;  // 1 renders a halftoned page
  iface::quoni::BitmapType type = iface::quoni::kDefaultBitmapType;
  int threads = 8;  // render and write threads; as many reader threads again
};

// What one page of the job measured.
struct PageReport {
  int bitmapId = 0;
  std::int64_t size = 0;
  std::int64_t stored = 0;
  double storeSeconds = 0;           // close of the write: compression and file write
  double loadSeconds = 0;            // open(READ): file read and decompression
  double compressedLoadSeconds = 0;  // open(READ_COMPRESSED): file read
};

struct JobReport {
  std::vector<PageReport> pages;  // in page order
  std::vector<int> persisted;     // bitmap ids the administration server made persistent
  std::int64_t peakWindowBytes = 0;
  std::int64_t windowLimit = 0;
  int thumbnails = 0;
  int checkedReads = 0;  // reads whose bytes matched the page written
  double seconds = 0;    // wall clock of the whole job
};

// Plays a print job on a started server, as a RIP unit and its printer would: `threads` threads
// render the pages and write each through shared memory (createBitmap, open(WRITE), render into
// the block, close; while every window is taken, the rendering starts in a private buffer and
// moves into the block once a window is free, StorePage), then add a thumbnail through the file
// path; as many reader threads attach every written page, read it back uncompressed and
// compressed through shared memory, and check each read: the sampled lines of the page against
// those written, the stored stream whole against the checksum its store recorded. At the end the
// job's pages are made persistent through the administration server and every handle is released. A
// failure or an interruption releases every handle without making anything persistent, so the job
// leaves no page behind.
//
// Control thread only: run() starts and joins its own threads. The interrupted flag may be set
// from a signal handler.
class SyntheticJob {
 public:
  SyntheticJob(ServerOwner& owner, const JobSpec& jobSpec, Progress& progress,
               const std::atomic<bool>& interrupted);
  SyntheticJob(const SyntheticJob&) = delete;
  SyntheticJob& operator=(const SyntheticJob&) = delete;

  // Throws the first failure of any thread, or InterruptedError.
  JobReport run();

 private:
  ServerOwner& owner_;
  const JobSpec spec_;
  Progress& progress_;
  const std::atomic<bool>& interrupted_;
};

// The synthetic page of the job that the seed selects (the job seeds each page with its id).
testpage::PageSpec PageSpecOf(const JobSpec& jobSpec, int seed);

// The shared memory a job's open windows may hold at once: three quarters of the segment, at
// most the server's memory limit (kServerMemoryLimit, 512 MiB).
std::int64_t JobWindowLimit(std::int64_t sharedMemorySize);

}  // namespace kestrin::dovrel::quon::tool
