#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

// Lock annotations that clang's -Wthread-safety checks; empty for other compilers. Prefixed, so
// that they meet no macro of a program that includes them. The code of this project spells them
// without the prefix (interfaces/thread_annotations.h).
#if defined(__clang__)
#define QUON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUON_THREAD_ANNOTATION(x)
#endif

#define QUON_GUARDED_BY(x) QUON_THREAD_ANNOTATION(guarded_by(x))
#define QUON_NO_THREAD_SAFETY_ANALYSIS QUON_THREAD_ANNOTATION(no_thread_safety_analysis)
#define QUON_CAPABILITY(x) QUON_THREAD_ANNOTATION(capability(x))
#define QUON_SCOPED_CAPABILITY QUON_THREAD_ANNOTATION(scoped_lockable)
#define QUON_REQUIRES(...) QUON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUON_REQUIRES_SHARED(...) QUON_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QUON_EXCLUDES(...) QUON_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUON_ACQUIRE(...) QUON_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUON_ACQUIRE_SHARED(...) QUON_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QUON_RELEASE(...) QUON_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUON_RELEASE_SHARED(...) QUON_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

namespace kestrin::dovrel::quon {

// std::recursive_mutex with annotations, so the compiler can check which lock guards a field.
class QUON_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() QUON_ACQUIRE() { mutex_.lock(); }
  void unlock() QUON_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// std::mutex with annotations. CondVar waits on it.
class QUON_CAPABILITY("mutex") Mutex {
 public:
  void lock() QUON_ACQUIRE() { mutex_.lock(); }
  void unlock() QUON_RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// std::shared_mutex with annotations: lock() for writers, lock_shared() for readers. A field
// GUARDED_BY it may be read under either and written only under lock().
class QUON_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() QUON_ACQUIRE() { mutex_.lock(); }
  void unlock() QUON_RELEASE() { mutex_.unlock(); }
  void lock_shared() QUON_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() QUON_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a mutex for its scope; can be released early and taken again (a callback or a wait for
// another unit that must run without the lock). The analysis follows both.
template <typename M>
class QUON_SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(M& mutex) QUON_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Locked() QUON_RELEASE() {
    if (held_) mutex_.unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // REQUIRES: released by unlock().
  void lock() QUON_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() QUON_RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  M& mutex_;
  bool held_ = true;
};

// Holds a SharedMutex as a reader for its scope.
class QUON_SCOPED_CAPABILITY SharedLocked {
 public:
  explicit SharedLocked(SharedMutex& mutex) QUON_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~SharedLocked() QUON_RELEASE() { mutex_.unlock_shared(); }
  SharedLocked(const SharedLocked&) = delete;
  SharedLocked& operator=(const SharedLocked&) = delete;

 private:
  SharedMutex& mutex_;
};

// Releases a mutex that the caller holds for its scope, and takes it again when the scope ends,
// also when an exception leaves it: a transfer that runs without the lock. (The analysis sees
// the mutex as held throughout; code in the scope must touch no guarded field.)
template <typename M>
class Unlocked {
 public:
  explicit Unlocked(M& mutex) QUON_NO_THREAD_SAFETY_ANALYSIS : mutex_(mutex) { mutex_.unlock(); }
  ~Unlocked() QUON_NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  M& mutex_;
};

// std::condition_variable for a Mutex that the caller holds. A wait releases the mutex while it
// blocks and holds it again when it returns (also when a predicate throws), so to the analysis
// the mutex is held throughout: REQUIRES(mutex) on every wait.
//
// A predicate runs with the mutex held; say so, so that the analysis checks its body:
//   changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
// (The waits that take a predicate are not analysed themselves: the analysis cannot tie the
// predicate's REQUIRES to the `mutex` parameter, and the REQUIRES on the wait checks the caller.)
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notifyOne() noexcept { condition_.notify_one(); }
  void notifyAll() noexcept { condition_.notify_all(); }

  void wait(Mutex& mutex) QUON_REQUIRES(mutex) {
    Adopted held(mutex);
    condition_.wait(held.lock);
  }
  template <typename Predicate>
  void wait(Mutex& mutex, Predicate ready) QUON_REQUIRES(mutex) QUON_NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mutex);
    condition_.wait(held.lock, std::move(ready));
  }

  // False when the deadline passed before a notification.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      QUON_REQUIRES(mutex) {
    Adopted held(mutex);
    return condition_.wait_until(held.lock, deadline) == std::cv_status::no_timeout;
  }
  // The predicate's last answer: false when the deadline passed with the predicate still false.
  template <typename Clock, typename Duration, typename Predicate>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate ready) QUON_REQUIRES(mutex) QUON_NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mutex);
    return condition_.wait_until(held.lock, deadline, std::move(ready));
  }
  template <typename Rep, typename Period, typename Predicate>
  bool waitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout, Predicate ready)
      QUON_REQUIRES(mutex) QUON_NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mutex);
    return condition_.wait_for(held.lock, timeout, std::move(ready));
  }

 private:
  // The caller's hold of the mutex lent to a wait; given back, not unlocked, at the end.
  struct Adopted {
    explicit Adopted(Mutex& mutex) : lock(mutex.mutex_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable condition_;
};

}  // namespace kestrin::dovrel::quon
