// Locks whose use the compiler checks.
//
// base::Mutex is a std::mutex that clang's thread-safety analysis knows as a
// capability; every field it protects says so, and every function that
// expects it held says that too:
//
//   base::Mutex mu;
//   int count GUARDED_BY(mu) = 0;
//   void bumpLocked() REQUIRES(mu);
//
//   base::MutexLock lock(mu);   // held to the end of the scope
//   ++count;
//
// A MutexLock waits on a std::condition_variable_any, also through
// base::Context::Wait; the predicate, which runs with the lock held, says so
// with REQUIRES(mu):
//
//   ctx.Wait(cv, lock, [&]() REQUIRES(mu) { return count > 0; });
//
// A std::unique_lock<base::Mutex> works too, but the analysis does not see
// what it holds; product code uses MutexLock. SharedMutex with
// ReaderMutexLock / WriterMutexLock is the reader/writer form. The attributes
// are empty under compilers other than clang; a clang pass with
// -Wthread-safety checks them (scripts/check_thread_safety.sh).
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define DZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DZ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DZ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DZ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DZ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DZ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DZ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DZ_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) DZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DZ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DZ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) DZ_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) DZ_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS DZ_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace davevizida::base {

// The lower-case members make it a Lockable for std::unique_lock and
// std::condition_variable_any.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the lock is held where it can't see it (inside a
  // condition's predicate, which runs with the lock held).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. lock()/unlock() let a condition variable
// release and retake it while waiting.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A reader/writer lock: many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace davevizida::base
