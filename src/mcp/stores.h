// What the tools read of the database: the process's session manager and the repository.
// The tool server answers the protocol's own requests (initialize, tools/list, ping) at once
// and opens the database beside them; a tool that needs the stores waits for the opening.
//
// Threads: StoreGate is safe from any thread; Open or Fail is called once.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace rezaza::database {
class Repository;
}  // namespace rezaza::database
namespace rezaza::server::agents {
class SessionManager;
}  // namespace rezaza::server::agents

namespace rezaza::mcp {

struct Stores {
  server::agents::SessionManager* sessions = nullptr;  // may be null (tests)
  database::Repository* repo = nullptr;                // may be null: the tools say so
};

class StoreGate {
 public:
  StoreGate() = default;
  // Already open.
  explicit StoreGate(Stores stores) : stores_(stores) {}

  // Publishes the stores (they must outlive every waiter) or the opening's failure, and
  // wakes the waiters. Only the first call counts.
  void Open(Stores stores);
  void Fail(base::Error error);

  // The stores once they are open; the opening's error; or the context's error when `ctx`
  // ends first.
  base::Result<Stores> Wait(const base::ContextPtr& ctx) const;

 private:
  mutable std::mutex mu_;  // Guards everything below.
  mutable std::condition_variable cv_;
  std::optional<Stores> stores_;
  std::optional<base::Error> error_;
};

}  // namespace rezaza::mcp
