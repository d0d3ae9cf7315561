// The confirmation marker of an ask: set on the context of the approval question of a
// guarded tool, so that the question path sends its questions with `requires_user` and only
// a signed-in user may answer them. A context carries no values of its own, so the marked
// contexts are kept in a process-wide set that each context leaves when it ends.
//
// Threads: safe from any thread.
#pragma once

#include "base/context.h"

namespace rezaza::server::agents {

// Marks `ctx` until it ends. The caller must end it (cancel it) before dropping it: a
// context destroyed without ending would leave its address marked.
void MarkConfirmation(const base::ContextPtr& ctx);
// True when `ctx` was marked and has not ended.
bool HasConfirmationMarker(const base::ContextPtr& ctx);

}  // namespace rezaza::server::agents
