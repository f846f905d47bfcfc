#pragma once

#include <cstdint>
#include <string>

#include "image/page.h"
#include "quon/i_quon_server.h"

namespace kestrin::dovrel::quon::tool {

// The shared memory that the server lends to one unit's pages at once: its fixed memory limit,
// whatever the segment's size.
inline constexpr std::int64_t kServerPageMemory = kServerMemoryLimit;

// Throws std::runtime_error unless the window of the page, stored at storedBits, fits the
// shared memory a job may use (jobLimit, see JobWindowLimit; sharedMemorySize is the segment it
// came from). The message states the real limit (the server's fixed one, or the share of
// --shm-size) and what would fit: fewer bits per sample, a lower resolution, a larger --shm-size.
void CheckPageFits(const image::PageHeader& header, int storedBits, std::int64_t jobLimit,
                   std::int64_t sharedMemorySize);

// The paragraph of --help (print, import, run) that says what bounds a page's window, with the
// sizes of A4 and Letter pages of 4 inks that do and do not fit.
std::string PageWindowHelp();

}  // namespace kestrin::dovrel::quon::tool
