#pragma once

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "image/byte_reader.h"
#include "process/message_log.h"
#include "subprocess/subprocess.h"

namespace kestrin::dovrel::quon::tool {

// A program that writes raster data to its standard output, run as a separate process whose
// output this process reads through a pipe: standard input from /dev/null, standard error into a
// second pipe drained while the raster is read (its messages kept bounded, for a report), in a
// session and process group of its own (so that Ctrl-C on a terminal reaches this process, which
// ends the child in order), under a guardian that kills its whole group, whatever it started,
// once this process ends however it ends. Arguments go to the program as they are, with no shell
// in between.
//
// Lines of standard error that start with `marker` are a channel of their own (what the child
// reports beside its raster, such as each page's size): they are kept apart, in order, and left
// out of messages(). A marked line written before a byte of the raster is among markedLine()'s
// once that byte has been read. One thread uses it.
class RasterProcess final : public image::ByteSource {
 public:
  // argv[0] is the program's path; `environment` is its whole environment. Throws
  // std::system_error when it cannot be started.
  RasterProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                const std::atomic<bool>& interrupted, std::string marker = "");
  // Ends a child that still runs (stop()) and reaps it.
  ~RasterProcess() override;
  RasterProcess(const RasterProcess&) = delete;
  RasterProcess& operator=(const RasterProcess&) = delete;

  // Waits for output a fraction of a second at a time; throws InterruptedError once the flag is
  // set, std::runtime_error when the pipe cannot be read.
  std::size_t read(std::uint8_t* out, std::size_t size) override;
  // Waits for the child's end and returns its exit status, or 128 + the signal that ended it.
  int wait();
  // Ends the child: SIGTERM, then SIGKILL if it has not ended within a second; returns as wait().
  int stop();
  // What the child wrote to standard error (bounded; see MessageLog), marked lines left out.
  std::string messages();
  // The next marked line not taken yet (without the marker), or nothing.
  std::optional<std::string> markedLine();

 private:
  // `raster` and `errors` hold the write ends of the child's pipes until it has started.
  RasterProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                const std::atomic<bool>& interrupted, std::string marker, process::Pipe raster,
                process::Pipe errors);
  void drainMessages(bool untilEnd);  // never throws

  const std::atomic<bool>& interrupted_;
  // Declared before child_: the options of child_ set them.
  process::UniqueFd output_;    // the read end of the raster pipe
  process::UniqueFd messages_;  // the read end of the standard error pipe, non-blocking
  process::Subprocess child_;
  MessageLog log_;
};

}  // namespace kestrin::dovrel::quon::tool
