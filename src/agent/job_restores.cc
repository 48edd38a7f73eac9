/*
 * Runs restorations for the job facade through a restore manager. Start registers one, attaches
 * the listener and lets it work on its own thread, so its status tells only whether the
 * restoration began; how it goes is learnt from the listener or from Last.
 */
#include "agent/job_restores.h"

#include <memory>
#include <system_error>
#include <thread>

#include <glog/logging.h>

namespace korva::agent {

JobRestores::JobRestores(RestoreOptions options)
    : listener_(std::move(options.listener)), manager_(std::move(options.tool)) {}

Status JobRestores::Start(std::int64_t task_id, const std::string& session_key,
                          const std::string& snapshot_id, const std::string& target,
                          const std::string& backup_type, const services::Repo& repo,
                          const std::vector<std::string>& paths) {
  Result<std::shared_ptr<services::RestoreContext>> ctx =
      manager_.newRestore(session_key, task_id, snapshot_id, target, backup_type, repo);
  if (!ctx.ok()) {
    LOG(ERROR) << "[ restore ] fail to restore: " << ctx.error().Errmsg;
    return ctx.error();
  }
  // Attached before the thread starts, so that the first records aren't missed. The lambda holds
  // its own copy of the listener and doesn't depend on this object.
  if (listener_) {
    (*ctx)->addListener([listener = listener_](const services::RestoreProgress& p) {
      listener(p.sessionKey, p.ToJson());
    });
  }
  try {
    // The detached thread outlives this call, so it shares ownership of the context and copies the
    // paths, which belong to the caller.
    std::thread([ctx = *ctx, paths] { ctx->restore(paths); }).detach();
  } catch (const std::system_error& e) {
    // Without its thread the restoration would hold the task forever.
    manager_.remove(task_id);
    LOG(ERROR) << "[ restore ] fail to restore: " << e.what();
    return FromError(e.what());
  }
  return OkStatus();
}

Status JobRestores::Stop(std::int64_t task_id, const std::string& session_key) {
  return manager_.Stop(task_id, session_key);
}

Result<boost::json::object> JobRestores::Last(std::int64_t task_id,
                                              const std::string& session_key) {
  Result<services::RestoreProgress> last = manager_.Last(task_id, session_key);
  if (!last.ok()) return last.error();
  return last->ToJson();
}

}  // namespace korva::agent
