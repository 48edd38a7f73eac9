// A mutex whose holders clang can check, with absl::Mutex's shape.
//
//   korva::Mutex mu_;
//   int count_ ABSL_GUARDED_BY(mu_) = 0;
//   ...
//   korva::MutexLock lock(&mu_);
//   mu_.AwaitWithTimeout(korva::Condition(&done_), absl::Seconds(5));
//
// Why not absl::Mutex itself: the distribution's Abseil is built without
// ThreadSanitizer, so TSan can't see its lock and unlock and reports races
// on every field it guards. This one is a std::mutex underneath, which TSan
// understands, and carries the same annotations, so `-Wthread-safety`
// checks every ABSL_GUARDED_BY in clang builds.
//
// Await and AwaitWithTimeout wait, with the mutex held, until a condition
// over guarded state is true: the condition is evaluated with the mutex
// held, and again whenever another thread releases the mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace korva {

// A test of guarded state, evaluated with the mutex held.
class Condition {
 public:
  explicit Condition(const bool* flag) : eval_([flag] { return *flag; }) {}
  template <class T>
  Condition(bool (*func)(T*), T* arg) : eval_([func, arg] { return func(arg); }) {}
  template <class T>
  Condition(T* object, bool (T::*method)())
      : eval_([object, method] { return Call(object, method); }) {}
  template <class T>
  Condition(const T* object, bool (T::*method)() const)
      : eval_([object, method] { return Call(object, method); }) {}
  // A callable (a lambda) that outlives the wait.
  template <class F, class = decltype(bool(std::declval<const F&>()()))>
  explicit Condition(const F* functor) : eval_([functor] { return Call(functor); }) {}

  bool Eval() const { return eval_(); }

 private:
  // The condition runs with the mutex held (Await's contract), which the
  // analysis can't follow through a stored callable.
  template <class T, class M>
  static bool Call(T* object, M method) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return (object->*method)();
  }
  template <class F>
  static bool Call(const F* functor) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return (*functor)();
  }

  std::function<bool()> eval_;
};

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() {
    // Waiters are woken before the mutex is released: once it is released
    // a waiter may return and destroy the object that holds this mutex.
    if (waiters_ > 0) changed_.notify_all();
    mu_.unlock();
  }
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}

  // Blocks until `cond` holds. The mutex must be held; it is released while
  // waiting and held again on return.
  void Await(const Condition& cond) ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    ++waiters_;
    if (!cond.Eval()) {
      // Waiting releases the mutex: what this thread changed before may be
      // what other waiters wait for.
      changed_.notify_all();
      do changed_.wait(lock);
      while (!cond.Eval());
    }
    --waiters_;
    lock.release();
  }

  // Like Await but gives up after `timeout`; returns whether `cond` holds.
  bool AwaitWithTimeout(const Condition& cond, absl::Duration timeout)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              absl::ToChronoNanoseconds(timeout));
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    ++waiters_;
    bool held = cond.Eval();
    if (!held) changed_.notify_all();  // as in Await
    while (!held && changed_.wait_until(lock, deadline) != std::cv_status::timeout) {
      held = cond.Eval();
    }
    if (!held) held = cond.Eval();
    --waiters_;
    lock.release();
    return held;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiters_ = 0;  // threads in Await, counted with mu_ held
};

// Holds a Mutex for its scope.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A one-time event: Notify once, wait any number of times.
class Notification {
 public:
  void Notify() {
    MutexLock lock(&mu_);
    notified_ = true;
  }
  bool HasBeenNotified() {
    MutexLock lock(&mu_);
    return notified_;
  }
  void WaitForNotification() {
    MutexLock lock(&mu_);
    mu_.Await(Condition(&notified_));
  }
  bool WaitForNotificationWithTimeout(absl::Duration timeout) {
    MutexLock lock(&mu_);
    return mu_.AwaitWithTimeout(Condition(&notified_), timeout);
  }

 private:
  Mutex mu_;
  bool notified_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace korva
