#pragma once

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "interfaces/thread_annotations.h"

namespace kestrin::admin {

// The administration server's own threads: gRPC's reactions and handlers only hand their work
// over to them, so that the service's code runs on threads whose hand-overs the sanitizers see
// (gRPC's libraries are not instrumented), and a slow handler never holds one of gRPC's threads.
// Tasks run in the order posted, several at once on `count` threads; none of them may block.
//
// Thread-safe. Its mutex is a leaf: tasks run with no lock of it held.
class ServiceThreads {
 public:
  explicit ServiceThreads(int count);
  // Runs what is posted, then ends the threads.
  ~ServiceThreads();
  ServiceThreads(const ServiceThreads&) = delete;
  ServiceThreads& operator=(const ServiceThreads&) = delete;

  void post(std::function<void()> task) EXCLUDES(mutex_);
  // Runs what is posted, then ends the threads; later posts run on the posting thread.
  void stop() EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);

  dovrel::quon::Mutex mutex_;
  dovrel::quon::CondVar ready_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace kestrin::admin
