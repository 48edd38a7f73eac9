// A bound on the restic runs of one kind going on at once: a run takes a
// place before it starts and gives it back when its lease goes; a run that
// finds every place taken waits for one, at most a while.
//
//   RunSlots slots(2);
//   std::optional<RunSlots::Lease> place = slots.Take(std::chrono::minutes(1));
//   if (!place) return ListingsBusy();
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "common/mutex.h"

namespace korva::services {

class RunSlots {
 public:
  // A held place; given back when it goes.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_ != nullptr) owner_->Give();
    }

   private:
    friend class RunSlots;
    explicit Lease(RunSlots* owner) : owner_(owner) {}
    RunSlots* owner_;
  };

  // At least one place.
  explicit RunSlots(std::size_t places) : places_(std::max<std::size_t>(places, 1)) {}

  // A place, once one is free; none when they stay taken for `wait`.
  std::optional<Lease> Take(std::chrono::milliseconds wait) {
    korva::MutexLock lock(&mu_);
    auto free = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return taken_ < places_; };
    if (!mu_.AwaitWithTimeout(korva::Condition(&free), absl::FromChrono(wait))) {
      return std::nullopt;
    }
    ++taken_;
    return Lease(this);
  }

  // Places taken now.
  std::size_t Taken() const {
    korva::MutexLock lock(&mu_);
    return taken_;
  }

 private:
  void Give() {
    korva::MutexLock lock(&mu_);
    --taken_;
  }

  const std::size_t places_;
  mutable korva::Mutex mu_;
  std::size_t taken_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace korva::services
