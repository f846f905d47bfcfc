#pragma once

#include <condition_variable>
#include <mutex>

// Lock annotations that clang's -Wthread-safety checks; empty for other compilers.
#if defined(__clang__)
#define QUON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUON_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUON_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUON_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUON_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) QUON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUON_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QUON_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUON_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QUON_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kestrin::dovrel::quon {

// std::recursive_mutex with annotations, so the compiler can check which lock guards a field.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// std::mutex with annotations.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a mutex for its scope; can be released early (a callback or a wait for another unit
// that must run without the lock).
template <typename M>
class SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Locked() RELEASE() {
    if (held_) mutex_.unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  M& mutex_;
  bool held_ = true;
};

// Releases a mutex that the caller holds for its scope, and takes it again when the scope ends,
// also when an exception leaves it: a transfer that runs without the lock. (The analysis sees
// the mutex as held throughout; code in the scope must touch no guarded field.)
template <typename M>
class Unlocked {
 public:
  explicit Unlocked(M& mutex) NO_THREAD_SAFETY_ANALYSIS : mutex_(mutex) { mutex_.unlock(); }
  ~Unlocked() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  M& mutex_;
};

}  // namespace kestrin::dovrel::quon
