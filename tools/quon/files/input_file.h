#pragma once

#include <atomic>
#include <string>

#include "image/byte_reader.h"

namespace kestrin::dovrel::quon::tool {

// An input named on a command line, opened without ever blocking: "-" is standard input; any
// other path is opened with O_NONBLOCK (so a FIFO without a writer cannot hang the open) and then
// inspected. A regular file is read as a file; a FIFO, pipe, socket or character device, named
// explicitly, is read as a stream: each read waits for data with poll, a fraction of a second at
// a time, so that an interruption is seen while the stream is idle. Anything else (a directory,
// a block device) is refused. One thread uses it.
class InputFile final : public image::ByteSource {
 public:
  // Throws std::runtime_error naming the path and the cause (strerror).
  InputFile(const std::string& path, const std::atomic<bool>& interrupted);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The path, or "standard input" for "-".
  const std::string& name() const { return name_; }
  bool isStream() const { return stream_; }
  int fd() const { return fd_; }

  // Throws InterruptedError once the flag is set, std::runtime_error naming the input when a
  // read fails.
  std::size_t read(std::uint8_t* out, std::size_t size) override;
  // A regular file's size when it was opened; -1 for a stream.
  std::int64_t size() const override { return size_; }

 private:
  std::string name_;
  const std::atomic<bool>& interrupted_;
  int fd_ = -1;
  bool owned_ = true;  // not standard input
  bool stream_ = false;
  std::int64_t size_ = -1;
};

}  // namespace kestrin::dovrel::quon::tool
