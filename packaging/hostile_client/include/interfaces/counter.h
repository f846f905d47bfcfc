#pragma once

// The program's own header in its own interfaces/ folder, with its own lock annotations.
#include <mutex>

namespace client {

struct Counter {
  std::mutex mutex;
  int value GUARDED_BY(mutex) = 0;
};

}  // namespace client
