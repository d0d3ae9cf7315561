// The manager's own record of one flow (shared by the files of the login manager only).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "agentruntime/login_manager.h"
#include "base/task.h"

namespace rezaza::agentruntime {

struct LoginManager::FlowRun {
  Flow flow;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::shared_ptr<ClaudeProc> proc;  // the Claude login's standard input; none for Codex
  std::string cancel_by;             // "user" once the user cancelled the unfinished flow
};

struct LoginManager::Worker {
  std::shared_ptr<std::atomic<bool>> finished;
  base::Task task;
};

}  // namespace rezaza::agentruntime
