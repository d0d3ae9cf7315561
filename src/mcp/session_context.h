// Whose call the tool server serves: the caller's session id, the caller's own session as
// the store holds it now, the guess from the tool server's folder and git branch when no
// session id is known, the project and area a memory belongs to, and which other sessions
// the caller may see.
//
// The session manager of the tool-server process holds the sessions that were not ended
// when the process started, with the statuses of that moment; the caller's own session is
// therefore read from the store at each call, never from that snapshot.
//
// Threads: free functions, safe from any thread; the tool server calls them from its one
// request task.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/session_records.h"
#include "mcp/arguments.h"

namespace rezaza::database {
class Repository;
}  // namespace rezaza::database
namespace rezaza::server::agents {
class SessionManager;
}  // namespace rezaza::server::agents

namespace rezaza::mcp {

// How long the branch probe (`git rev-parse --abbrev-ref HEAD`) may take; a hung git is
// killed then and the branch counts as unknown.
inline constexpr std::chrono::seconds kBranchProbeTimeout{5};

// REZAZA_SESSION_ID without surrounding white space when that is not empty, else the
// `session_id` argument trimmed the same way when it is a string, else "".
std::string callerSessionID(const Arguments& args);

// The stored session REZAZA_SESSION_ID names, read now (its options decoded; a provider key
// in them stays sealed). None when the variable is empty or not a UUID, when there is no
// manager or store, or when the store has no such row. Error: any other store failure,
// "failed to read the caller's session: <cause>".
base::Result<std::optional<server::agents::Session>> OwnStoredSession(server::agents::SessionManager* sessions);

// The tool server's folder (`work_dir`, the folder the process runs in) and its git
// branch there (`git rev-parse --abbrev-ref HEAD`, trimmed; "" when git fails or takes
// longer than kBranchProbeTimeout).
struct WorkContext {
  std::string directory;
  std::string branch;
};
WorkContext ProbeWorkContext(std::string_view work_dir);

// The guess among the processing sessions of `sessions` (in their order): the first whose
// branch and working directory both match (both known), else the first whose branch matches
// (branch known), else the first whose working directory matches (folder known), else the
// one created last (the earlier in the list on equal times). None without a processing
// session.
const server::agents::Session* MatchProcessingSession(const std::vector<server::agents::Session>& sessions,
                                                      const WorkContext& where);

// A session's project and area: the options' value when set and not empty, else the
// record's own when set and not empty, else "".
std::string SessionProjectID(const server::agents::Session& session);
std::string SessionAreaID(const server::agents::Session& session);

// The project (and area) a memory call belongs to when it names none: the caller's own
// stored session when REZAZA_SESSION_ID names one (even when it has no project); otherwise
// the processing session the folder and branch point to; otherwise the first session of
// any status whose working directory is the tool server's folder and that has a project.
// Both empty when nothing matches or there is no manager. Errors: those of OwnStoredSession.
struct ProjectGuess {
  std::string project_id;
  std::string area_id;
};
base::Result<ProjectGuess> resolveProjectID(server::agents::SessionManager* sessions, std::string_view work_dir);

// Which sessions the caller may see. When the caller's own stored session names an owner,
// only sessions of that owner and unowned ones, by the ownership rule of the session routes
// (an owner is matched by user name or by the user's stored id); otherwise every session.
// Owners are read from the store at the call where it can list them.
class SessionVisibility {
 public:
  // Reads the caller's own session. Errors: those of OwnStoredSession.
  static base::Result<SessionVisibility> ForCaller(server::agents::SessionManager* sessions,
                                                   database::Repository* repo);

  // `all` without the sessions the caller may not see, in their order. Error: the store's
  // failure to read the owners (nothing is shown then).
  base::Result<std::vector<server::agents::Session>> Filter(std::vector<server::agents::Session> all) const;

  bool restricted() const { return owner_.has_value(); }

 private:
  server::agents::SessionManager* sessions_ = nullptr;
  database::Repository* repo_ = nullptr;
  std::optional<std::string> owner_;  // the caller's owner; none: no restriction
};

}  // namespace rezaza::mcp
