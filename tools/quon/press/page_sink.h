#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "subprocess/unique_fd.h"

namespace kestrin::dovrel::quon::tool {

// Where a press delivers its pages: the engine of the printer. deliver() hands one page's bytes
// over and returns once the sink has taken all of them; a sink that does not take them (a FIFO
// that no engine reads) blocks it, and the press counts that as a stall, never as a lost page.
// One thread (the press's delivery thread) uses a sink.
class IPageSink {
 public:
  // Throws std::runtime_error naming the sink and the cause when it cannot take the page, or
  // InterruptedError once `interrupted` is set while it waits.
  virtual void deliver(const std::uint8_t* data, std::size_t size) = 0;
  virtual ~IPageSink() = default;
};

// A sink that takes every page at once (a press that prints at any speed).
class NullSink final : public IPageSink {
 public:
  void deliver(const std::uint8_t*, std::size_t) override {}
};

// A file or a FIFO written page after page. A FIFO is opened without blocking: until an engine
// opens it for reading, and whenever the engine stops reading, deliver() waits (a fraction of a
// second at a time, so that an interruption is seen).
class FileSink final : public IPageSink {
 public:
  // Throws std::runtime_error naming the path when it cannot be opened or made.
  FileSink(std::string path, const std::atomic<bool>& interrupted);
  void deliver(const std::uint8_t* data, std::size_t size) override;

 private:
  void openFifo();

  std::string path_;
  const std::atomic<bool>& interrupted_;
  bool fifo_ = false;
  process::UniqueFd fd_;
};

}  // namespace kestrin::dovrel::quon::tool
