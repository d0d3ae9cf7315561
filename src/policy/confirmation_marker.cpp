#include "policy/confirmation_marker.h"

#include <mutex>
#include <set>

namespace rezaza::server::agents {
namespace {

std::mutex& markedMu() {
  static std::mutex mu;
  return mu;
}
// Raw addresses only: an entry is removed by the context's own end callback, which runs
// before the context is destroyed (or the entry is never made for an ended context).
std::set<const base::Context*>& marked() {
  static auto* set = new std::set<const base::Context*>();
  return *set;
}

}  // namespace

void MarkConfirmation(const base::ContextPtr& ctx) {
  if (!ctx || ctx->Done()) return;
  const base::Context* key = ctx.get();
  {
    std::lock_guard lock(markedMu());
    marked().insert(key);
  }
  // Runs at once when the context ended meanwhile.
  ctx->OnDone([key] {
    std::lock_guard lock(markedMu());
    marked().erase(key);
  });
}

bool HasConfirmationMarker(const base::ContextPtr& ctx) {
  if (!ctx || ctx->Done()) return false;
  std::lock_guard lock(markedMu());
  return marked().contains(ctx.get());
}

}  // namespace rezaza::server::agents
