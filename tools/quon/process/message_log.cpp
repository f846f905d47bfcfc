/*
 * Cuts a stream that arrives in arbitrary pieces into lines and files each finished line: marked
 * ones in a queue, the others in a head that fills once and then in a tail that slides forward.
 * add() may leave an unfinished line in partial_, so end() has to follow the last piece for that
 * line to be filed.
 */
#include "process/message_log.h"

#include <stdexcept>

namespace kestrin::dovrel::quon::tool {

void MessageLog::add(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    // Past the limit the rest of a line is thrown away, but its newline still ends it.
    if (partial_.size() < kLineLimit) {
      partial_.append(piece.substr(0, kLineLimit - partial_.size()));
    }
    if (newline == std::string_view::npos) return;
    addLine(partial_);
    partial_.clear();
    bytes.remove_prefix(newline + 1);
  }
}

void MessageLog::end() {
  if (!partial_.empty()) addLine(partial_);
  partial_.clear();
}

void MessageLog::addLine(std::string_view line) {
  if (!marker_.empty() && line.substr(0, marker_.size()) == marker_) {
    if (marked_.size() >= kMarkedLimit) {
      overflowed_ = true;
    } else {
      marked_.emplace_back(line.substr(marker_.size()));
    }
    return;
  }
  // Once a line has gone to the tail, even a short one that would fit the head must follow it
  // there, or the text would change its order.
  if (head_.size() + line.size() + 1 <= kKeep && dropped_ == 0 && tail_.empty()) {
    head_.append(line.data(), line.size());
    head_.push_back('\n');
    return;
  }
  tail_.append(line.data(), line.size());
  tail_.push_back('\n');
  if (tail_.size() > kKeep) {
    // Whole lines leave the tail, so that what stays starts at a line.
    std::size_t cut = tail_.size() - kKeep;
    // Starting at cut - 1 keeps a line that begins exactly at the cut.
    const std::size_t next = tail_.find('\n', cut - 1);
    cut = next == std::string::npos ? tail_.size() : next + 1;
    dropped_ += cut;
    tail_ = tail_.substr(cut);
  }
}

std::string MessageLog::text() const {
  std::string text = head_;
  if (dropped_ > 0) {
    text.append("[").append(std::to_string(dropped_)).append(" bytes of messages left out]\n");
  }
  text += tail_;
  const bool marked = !marker_.empty() && partial_.compare(0, marker_.size(), marker_) == 0;
  if (!marked) text += partial_;
  return text;
}

std::optional<std::string> MessageLog::takeMarked() {
  if (overflowed_) {
    throw std::runtime_error("more than " + std::to_string(kMarkedLimit) +
                             " reports of the program waited to be read");
  }
  if (marked_.empty()) return std::nullopt;
  std::string line = std::move(marked_.front());
  marked_.pop_front();
  return line;
}

}  // namespace kestrin::dovrel::quon::tool
