#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/byte_reader.h"
#include "image/page.h"
#include "job/job_import.h"
#include "process/ghostscript.h"
#include "process/ghostscript_sandbox.h"
#include "process/page_list.h"
#include "process/raster_process.h"

namespace kestrin::dovrel::quon::tool {

// The page reader of one Ghostscript's raster: its bytes and the process (for 1-bit pages, the
// page sizes it reports beside them).
using RasterPageReaderMaker =
    std::function<std::unique_ptr<image::PageReader>(image::ByteReader&, RasterProcess&)>;

// A document rendered by several Ghostscript processes at once, one per page list, as inputs of
// one job (JobImport::addInputs; with lists dealt by DealPages, ImportOptions::interleaved keeps
// the job in document order). Each process has a sandbox of
// its own, as a single Ghostscript does (a private directory, the document read-only, no other
// way out than its standard output), and is started by the constructor, so that every range
// renders while the server starts. An input's reader checks its process when its raster ends:
// a process that failed, or that rendered fewer pages than its range names, fails the input with
// Ghostscript's reason, which fails the job (nothing kept). The destructor ends every process
// that still runs. The control thread constructs, calls input() and stopAll(), and destroys; an
// input is used by one thread at a time (JobImport hands it over under its lock).
class RangeRips {
 public:
  // `options` makes Ghostscript's options for a range (RenderArguments with that page list).
  // Throws std::runtime_error or std::system_error when a sandbox or a process cannot be made.
  RangeRips(SandboxKind kind, const std::string& program, const Document& document,
            const std::vector<PageList>& ranges,
            const std::function<std::vector<std::string>(const GhostscriptSandbox&,
                                                         const PageList&)>& options,
            const std::atomic<bool>& interrupted, const std::string& marker,
            RasterPageReaderMaker reader, std::string name);
  ~RangeRips();
  RangeRips(const RangeRips&) = delete;
  RangeRips& operator=(const RangeRips&) = delete;

  std::size_t count() const { return ranges_.size(); }
  // Input `index` of the job: the raster of the range's process. REQUIRES: index < count(),
  // called once per index.
  std::unique_ptr<JobInput> input(std::size_t index);
  // Ends every process that still runs; returns the reason of the first range (in document
  // order) whose Ghostscript failed by itself (not ended by stop), or "".
  std::string stopAll();

 private:
  struct Range;
  std::vector<std::unique_ptr<Range>> ranges_;
  RasterPageReaderMaker reader_;
  std::string name_;
};

}  // namespace kestrin::dovrel::quon::tool
