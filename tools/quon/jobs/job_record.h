#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon::tool {

// The states of a job of a served unit, with the numbers of the job protocol (quon_jobs.proto).
enum class JobState : int {
  QUEUED = 1,     // waiting for its turn
  RENDERING = 2,  // its pages are rendered (or read) and stored
  STORED = 3,     // every page is stored and persistent
  PRINTING = 4,   // a press takes its pages
  DONE = 5,       // the press delivered every page
  FAILED = 6,     // nothing of it is kept; the reason says why
  CANCELLED = 7,  // nothing of it is kept
};

enum class JobKind : int {
  PRINT = 1,   // one PDF or PostScript document, rendered by Ghostscript
  IMPORT = 2,  // raster inputs
};

// "queued", "rendering", ...; nothing for a number that is no state.
std::string ToString(JobState state);
std::optional<JobState> JobStateOf(int number);
// Whether a job in this state has ended: nothing more happens to it but a cancel of its pages.
bool HasEnded(JobState state);
// Whether the job keeps pages in the store in this state.
bool KeepsPages(JobState state);

// A stored page of a job, as the job's list tells it.
struct JobPage {
  std::string source;  // the input's label
  int number = 0;      // in its input, from 1
  int bitmapId = 0;
  int width = 0;
  int height = 0;
  int separations = 0;
  int bitsPerSample = 0;
  int resolution = 0;
  std::string type;  // RAW, ZSTD or LZ4
  std::int64_t size = 0;
  std::int64_t sizeCompressed = 0;
  std::string model;
};

// One job of a served unit as its queue keeps it (in memory and in the job database). A value.
struct JobRecord {
  std::int64_t id = 0;  // from 1, given by the database
  std::string name;
  JobKind kind = JobKind::IMPORT;
  JobState state = JobState::QUEUED;
  // What to make of the inputs (the fields a kind does not use stay 0 or empty).
  int resolution = 0;
  int bits = 0;
  std::string pages;  // PRINT: the page list, empty for all
  std::string type;   // RAW, ZSTD or LZ4; empty: the default
  int threads = 0;    // 0: the unit's default
  std::string spool;  // the directory of the spooled inputs, input-0, input-1, ... in order
  std::vector<std::string> inputs;  // the inputs' labels, in order
  int pagesDone = 0;
  int pagesTotal = -1;          // -1 while unknown
  std::vector<int> bitmapIds;   // once known: before the job's pages become persistent
  std::vector<JobPage> stored;  // once stored
  // While it renders, when its pages keep the depth they are stored at (a print, or an import at a
  // given depth): the bitmap id of each page stored so far, by its place in the job (0: not yet).
  // Kept in memory only.
  std::vector<int> renderedIds;
  std::string reason;    // why it failed or was cancelled; a note of a restart
  double submitted = 0;  // Unix time
  double started = 0;    // Unix time the rendering began, 0 before
  double ended = 0;      // Unix time it ended, 0 before

  // The pages stored per second: over the rendering until now, or until its end.
  double pagesPerSecond(double now) const;
  // Whether the pages it stores while it renders are its pages for good, so that a press may take
  // them before the job is stored (an import at the automatic depth may store pages again).
  bool streamsPages() const { return kind == JobKind::PRINT || bits != 0; }
  // The spooled file of input `index`.
  std::string inputPath(std::size_t index) const;
};

}  // namespace kestrin::dovrel::quon::tool
