/*
 * Callers append to two pending lists under the mutex; one thread swaps both out together, applies
 * the changes and then runs the callbacks with the outcome. What arrives during an apply forms the
 * next batch. A failed apply gives its error to every callback of that batch.
 */
#include "service/store_writer.h"

#include <exception>

namespace kestrin::admin {

using dovrel::quon::Locked;
using dovrel::quon::Mutex;

StoreWriter::StoreWriter(IAdminStore& store, std::function<void(const std::string&)> log)
    : store_(store), log_(std::move(log)), thread_([this] { run(); }) {}

StoreWriter::~StoreWriter() { stop(); }

void StoreWriter::submit(StoreChanges changes, Stored stored) {
  if (changes.empty() && !stored) return;
  Locked<Mutex> lock(mutex_);
  if (stopping_) {
    if (log_) log_("a change after the administration store stopped is not stored");
    return;
  }
  for (StoreChange& change : changes) changes_.push_back(std::move(change));
  if (stored) waiting_.push_back(std::move(stored));
  ready_.notifyOne();
}

void StoreWriter::stop() {
  {
    Locked<Mutex> lock(mutex_);
    stopping_ = true;
    ready_.notifyOne();
  }
  // Joined with the mutex released, because run() needs it to take the last batch. A second
  // stop(), such as the destructor's, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

void StoreWriter::run() {
  for (;;) {
    StoreChanges changes;
    std::vector<Stored> waiting;
    {
      Locked<Mutex> lock(mutex_);
      while (!stopping_ && changes_.empty() && waiting_.empty()) ready_.wait(mutex_);
      if (changes_.empty() && waiting_.empty()) return;  // stopping, and everything stored
      changes.swap(changes_);
      waiting.swap(waiting_);
    }
    std::string error;
    try {
      store_.apply(changes);
    } catch (const std::exception& e) {
      error = e.what();
      if (log_) log_(error);
    }
    for (const Stored& stored : waiting) stored(error);
  }
}

}  // namespace kestrin::admin
