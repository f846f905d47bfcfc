#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::dovrel::quon::tool {

// What a child process writes to standard error, taken in pieces as they come and kept bounded:
// the first and the last kKeep bytes of its text (what lies between is dropped, and said to be),
// lines cut at kLineLimit bytes. Lines that start with the marker (when one is given) go to a
// queue of their own instead, at most kMarkedLimit of them waiting (past that they are dropped, and
// takeMarked() fails). A value; one thread uses it.
class MessageLog {
 public:
  static constexpr std::size_t kKeep = 32 << 10;
  static constexpr std::size_t kLineLimit = 1024;
  static constexpr std::size_t kMarkedLimit = 1 << 16;

  explicit MessageLog(std::string marker = "") : marker_(std::move(marker)) {}

  // Takes the next piece of the output.
  void add(std::string_view bytes);
  // The output ended: a last line without its newline counts too.
  void end();
  // The text kept: the head, a note of what was dropped, the tail.
  std::string text() const;
  // The next marked line, without the marker. Throws std::runtime_error once marked lines were
  // dropped.
  std::optional<std::string> takeMarked();

 private:
  void addLine(std::string_view line);

  std::string marker_;
  std::string partial_;  // the line being received
  std::string head_;
  std::string tail_;
  std::size_t dropped_ = 0;
  std::deque<std::string> marked_;
  bool overflowed_ = false;
};

}  // namespace kestrin::dovrel::quon::tool
