#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "image/byte_reader.h"

namespace kestrin::dovrel::quon::tool {

// A program that writes raster data to its standard output, run as a separate process whose
// output this process reads through a pipe: standard input from /dev/null, standard error into a
// memory file (its messages, for a report), in a process group of its own (so that Ctrl-C on a
// terminal reaches this process, which ends the child in order). Arguments go to the program as
// they are, with no shell in between. One thread uses it.
class RasterProcess final : public image::ByteSource {
 public:
  // argv[0] is the program's path. Throws std::system_error when it cannot be started.
  RasterProcess(const std::vector<std::string>& argv, const std::atomic<bool>& interrupted);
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
  // The last part (at most 4 KiB) of what the child wrote to standard error, trimmed.
  std::string messages() const;

 private:
  const std::atomic<bool>& interrupted_;
  pid_t pid_ = -1;
  int output_ = -1;    // the read end of the pipe
  int messages_ = -1;  // the memory file of standard error
  int status_ = -1;    // once reaped
};

}  // namespace kestrin::dovrel::quon::tool
