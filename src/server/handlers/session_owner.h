// The ownership rule that the session routes share: while a person is signed in, a session
// whose record names another owner is refused. Callers without a signed-in user (the API key,
// a server without user sign-in) are not checked.
//
// Threads: the functions keep no state; any number of requests may call them at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/http/ctx.h"

namespace rezaza::database {
class Repository;
}
namespace rezaza::server::agents {
class SessionStorage;
}

namespace rezaza::server::handlers {

// True when the session has no owner, when the owner is `username`, or when the owner is the
// id of the user of that name (looked up in `repo`, when there is one).
bool UserOwnsSession(database::Repository* repo, std::string_view username, const std::optional<std::string>& owner);

// Logs "SECURITY: User %s attempted to access session %s owned by %s via HTTP" and answers
// 403 "access denied: you do not own this session"; returns the write's status.
base::Status RefuseSessionAccess(platform::http::Ctx& c, std::string_view username, std::string_view session_id,
                                 std::string_view owner);

// The check of a route whose path names a session: for a signed-in caller the stored record
// of `session_id` is read from `storage` (404 "session not found: <id>" when it cannot be,
// the id in canonical form when it is a UUID) and its owner tested. Returns nullopt when the
// route may go on, otherwise the status of the refusal already written. Passes without a
// signed-in user and without a store.
std::optional<base::Status> CheckStoredSessionOwner(platform::http::Ctx& c, agents::SessionStorage* storage,
                                                    database::Repository* repo, std::string_view session_id);

}  // namespace rezaza::server::handlers
