/*
 * Keeps a count of running activities and a closed flag in one State under one mutex. Enter raises
 * the count, and the destructor of the Pass it returns lowers it. Passes share ownership of State,
 * so a late one still has a count to lower.
 */
#include "activity/activity_gate.h"

#include "absl/time/time.h"

namespace korva::services {

ActivityGate::Pass::~Pass() {
  if (!state_) return;  // moved from
  korva::MutexLock lock(&state_->mu);
  --state_->active;
}

ActivityGate::ActivityGate() : state_(std::make_shared<State>()) {}

std::optional<ActivityGate::Pass> ActivityGate::Enter() {
  korva::MutexLock lock(&state_->mu);
  if (state_->closed) return std::nullopt;
  ++state_->active;
  return Pass(state_);
}

int ActivityGate::Close() {
  korva::MutexLock lock(&state_->mu);
  state_->closed = true;
  return state_->active;
}

bool ActivityGate::CloseAndWait(std::chrono::milliseconds limit) {
  korva::MutexLock lock(&state_->mu);
  state_->closed = true;
  // The wait releases the mutex, so running passes can end meanwhile.
  return state_->mu.AwaitWithTimeout(korva::Condition(state_.get(), &State::Idle),
                                     absl::FromChrono(limit));
}

void ActivityGate::Open() {
  korva::MutexLock lock(&state_->mu);
  state_->closed = false;
}

int ActivityGate::Active() const {
  korva::MutexLock lock(&state_->mu);
  return state_->active;
}

ActivityGate& DefaultActivityGate() {
  // Never deleted, so it stays usable during process exit.
  static ActivityGate* gate = new ActivityGate();
  return *gate;
}

}  // namespace korva::services
