/*
 * Records logged entries in memory through a sink it installs for its own lifetime. The logging
 * thread appends each entry under the mutex and then wakes waiters, while the readers copy results
 * out under the same mutex, so what they return is a snapshot.
 */
#include "wem/recording_sink.h"

namespace kestrin::wem {

using dovrel::quon::Locked;

// The members are built in declaration order, id_ last, so the mutex and the list exist before
// another thread can log into this sink.
RecordingSink::RecordingSink() : id_(addSink([this](const Entry& e) { record(e); })) {}

RecordingSink::~RecordingSink() { removeSink(id_); }

void RecordingSink::record(const Entry& entry) {
  {
    Locked lock(mutex_);
    entries_.push_back(entry);
  }
  arrived_.notifyAll();
}

std::vector<Entry> RecordingSink::entries() const {
  Locked lock(mutex_);
  return entries_;
}

std::vector<Entry> RecordingSink::fatals() const {
  Locked lock(mutex_);
  std::vector<Entry> result;
  for (const Entry& e : entries_) {
    if (e.kind == EntryKind::FATAL) result.push_back(e);
  }
  return result;
}

std::vector<std::string> RecordingSink::traceMessages() const {
  Locked lock(mutex_);
  std::vector<std::string> result;
  for (const Entry& e : entries_) {
    if (e.kind == EntryKind::TRACE) result.push_back(e.message);
  }
  return result;
}

// Takes no lock here because fatals() locks mutex_ itself.
std::vector<std::string> RecordingSink::fatalMessages() const {
  std::vector<std::string> result;
  for (const Entry& e : fatals()) result.push_back(e.message);
  return result;
}

int RecordingSink::count(const std::string& text) const {
  Locked lock(mutex_);
  int n = 0;
  for (const Entry& e : entries_) n += (e.message == text) ? 1 : 0;
  return n;
}

void RecordingSink::clear() {
  Locked lock(mutex_);
  entries_.clear();
}

bool RecordingSink::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  Locked lock(mutex_);
  // Scans everything kept since the last clear(), so an entry that came before the call counts
  // too.
  return arrived_.waitFor(mutex_, timeout, [&]() REQUIRES(mutex_) {
    for (const Entry& e : entries_) {
      if (e.message == text) return true;
    }
    return false;
  });
}

}  // namespace kestrin::wem
