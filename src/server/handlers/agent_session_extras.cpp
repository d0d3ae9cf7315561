// The routes around the sessions: agent definitions of `.claude/agents`, public user info
// for message attribution, the check of a folder for a new session, and the overview
// digests restricted to the sessions the caller may see.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_codec.h"
#include "base/uuid.h"
#include "database/database.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "engine/session_digest.h"
#include "git/session_git.h"
#include "server/handlers/agent_session_handler.h"
#include "server/handlers/replies.h"
#include "server/handlers/session_owner.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// The carriage return is in this set, so a line cut from CRLF text loses its trailing `\r` once it
// is trimmed.
constexpr std::string_view kWhite = " \t\r\n\v\f";

// Returns a view into `s`, so the underlying buffer must outlive the result. Text of whitespace
// alone gives an empty view. For "  a b " the first kept index is 2 and the last is 4, so the
// length is 4 - 2 + 1 = 3 and "a b" comes back.
std::string_view trimText(std::string_view s) {
  const auto a = s.find_first_not_of(kWhite);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kWhite) - a + 1);
}

// The lines are views into `text`, without their newline. A final newline adds an empty last line:
// "a\nb\n" gives "a", "b" and "", and an empty text gives one empty line.
std::vector<std::string_view> splitLF(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The index of the closing "---", or 0 when the text has no front matter.
std::size_t closingLine(const std::vector<std::string_view>& lines) {
  // Index 0 holds the opening marker, which leaves 0 free to mean "none". Markers are compared
  // exactly, without trimming. "---\n---\n" splits into three lines and returns 1, while the same
  // text without its final newline has two lines and returns 0.
  if (lines.size() < 3 || lines[0] != "---") return 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == "---") return i;
  }
  return 0;
}

// Reads the lines between the two markers as flat `key: value` pairs, with no support for nested
// YAML. A repeated key keeps its last value.
std::map<std::string, std::string> frontmatterFields(const std::vector<std::string_view>& lines, std::size_t close) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 1; i < close; ++i) {
    const std::string_view line = trimText(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    // Splitting at the first colon leaves later ones in the value: `time: 10:30` gives key `time`
    // and value `10:30`. A line without a colon, or starting with one, has no key and is skipped.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = trimText(line.substr(colon + 1));
    // Strips one pair of enclosing double quotes. The size test keeps a lone quote character from
    // being taken as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out[std::string(trimText(line.substr(0, colon)))] = std::string(value);
  }
  return out;
}

json::Value fieldsJson(const std::map<std::string, std::string>& fields) {
  json::Value j = json::Value::object();
  for (const auto& [k, v] : fields) j[k] = v;
  return j;
}

}  // namespace

std::optional<std::map<std::string, std::string>> parseFrontmatter(std::string_view text) {
  const auto lines = splitLF(text);
  const std::size_t close = closingLine(lines);
  if (close == 0) return std::nullopt;
  return frontmatterFields(lines, close);
}

// `system_prompt` stays unset when the closing marker is the very last line. As soon as a line
// follows it, the prompt is set, even if only to an empty string because the rest is blank.
std::optional<AgentDefinition> parseFrontmatterWithPrompt(std::string_view text) {
  const auto lines = splitLF(text);
  const std::size_t close = closingLine(lines);
  if (close == 0) return std::nullopt;
  AgentDefinition def{.fields = frontmatterFields(lines, close)};
  if (close + 1 < lines.size()) {
    std::size_t first = close + 1;
    while (first < lines.size() && trimText(lines[first]).empty()) ++first;
    std::string prompt;
    for (std::size_t i = first; i < lines.size(); ++i) {
      // The newline goes in front of every line but the first, which restores the separators that
      // splitLF removed.
      if (i > first) prompt += '\n';
      prompt += lines[i];
    }
    def.system_prompt = std::string(trimText(prompt));
  }
  return def;
}

// A missing folder is not an error: the reply is 200 with no agents and a count of 0. Files that
// can't be read or parsed are left out, so one bad definition doesn't hide the others.
base::Status AgentSessionHandler::HandleListAgents(platform::http::Ctx& c) {
  auto cwd = workingDir();
  if (!cwd) return ReplyError(c, 500, "Failed to get current working directory");
  const std::string dir = base::JoinPath(base::JoinPath(*cwd, ".claude"), "agents");
  json::Value agents = json::Value::object();
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    fs::directory_iterator it(dir, ec);
    if (ec) return ReplyError(c, 500, fmt::format("Failed to read agents directory: {}", ec.message()));
    for (const fs::directory_entry& entry : it) {
      std::error_code kind_ec;
      const std::string name = entry.path().filename().string();
      if (entry.is_directory(kind_ec) || !name.ends_with(".md")) continue;
      auto text = base::ReadFile(entry.path().string());
      if (!text) continue;
      auto fields = parseFrontmatter(*text);
      // An agent is listed only if its front matter has a `name` field, but its key in the reply
      // is the file name: `reviewer.md` is listed under `reviewer`, whatever `name` says.
      // HandleGetAgentDetail looks agents up by that same file name.
      if (!fields || !fields->contains("name")) continue;
      agents[name.substr(0, name.size() - 3)] = fieldsJson(*fields);
    }
  }
  json::Value body = json::Value::object();
  // The count has to be read before the next line moves `agents` away.
  body["count"] = agents.size();
  body["agents"] = std::move(agents);
  body["dir"] = dir;
  return ReplyJSON(c, 200, body);
}

base::Status AgentSessionHandler::HandleGetAgentDetail(platform::http::Ctx& c) {
  const std::string name(c.Param("name"));
  if (name.empty()) return ReplyError(c, 400, "Agent name is required");
  auto cwd = workingDir();
  if (!cwd) return ReplyError(c, 500, "Failed to get current working directory");
  const fs::path dir = (fs::path(*cwd) / ".claude" / "agents").lexically_normal();
  std::error_code ec;
  // Normalizing resolves `..` as text before the prefix test. The slash at the end of `root`
  // matters too: `../agents-old/x` becomes `.claude/agents-old/x.md`, which would pass a test
  // against `.claude/agents` without it.
  const fs::path file = fs::absolute((dir / (name + ".md")).lexically_normal(), ec);
  const std::string root = fs::absolute(dir, ec).string() + "/";
  // A name that climbs out of the folder is refused.
  if (ec || !file.string().starts_with(root)) {
    return ReplyError(c, 400, "Invalid agent name");
  }
  if (!fs::exists(file, ec)) return ReplyError(c, 404, fmt::format("Agent '{}' not found", name));
  auto text = base::ReadFile(file.string());
  if (!text) return ReplyError(c, 500, fmt::format("Failed to read agent file: {}", text.error().message()));
  auto def = parseFrontmatterWithPrompt(*text);
  // Unlike the listing, which skips such a file, a direct request for one without front matter
  // gets an error. A missing `name` field is accepted here.
  if (!def) return ReplyError(c, 500, "Failed to parse agent file");
  json::Value agent = fieldsJson(def->fields);
  // Written after the front matter fields, so the text below the markers replaces a field that is
  // also called `system_prompt`. The length is in bytes, not characters.
  if (def->system_prompt) {
    agent["system_prompt"] = *def->system_prompt;
    agent["system_prompt_length"] = def->system_prompt->size();
  }
  json::Value body = json::Value::object();
  body["agent"] = std::move(agent);
  return ReplyJSON(c, 200, body);
}

base::Status AgentSessionHandler::HandleGetUserInfo(platform::http::Ctx& c) {
  const std::string key(c.Param("user_id"));
  if (key.empty()) return ReplyError(c, 400, "user_id parameter is required");
  // The result has two layers: a failed lookup gives 500, while a lookup that worked but found
  // nobody gives 404. That is why the user is reached through a double dereference below.
  auto user = repo_->GetUserByIDOrUsername(key);
  if (!user) {
    logging::Error("Failed to get user by ID or username: {}", user.error().message());
    return ReplyError(c, 500, "Failed to retrieve user information");
  }
  if (!user->has_value()) return ReplyError(c, 404, "User not found");
  const database::DBUser& u = **user;
  // Only what attribution needs: never the password hash, sign-in method or admin flag.
  json::Value body = json::Value::object();
  body["username"] = u.Username;
  if (u.ID) body["id"] = *u.ID;
  if (u.Email) body["email"] = *u.Email;
  if (u.AvatarID) {
    body["avatar_id"] = *u.AvatarID;
    // A failed avatar lookup is tolerated: the reply then carries `avatar_id` without image, name
    // and color.
    if (auto avatar = repo_->GetAvatarByID(*u.AvatarID); avatar.ok()) {
      body["avatar_image"] = avatar->ImageURL;
      body["avatar_name"] = avatar->Name;
      body["avatar_color"] = avatar->Color;
    }
  }
  return ReplyJSON(c, 200, body);
}

// A folder that fails validation is a normal answer, sent as 200 with `valid` false and the
// reason. Only a missing `path` parameter gives 400.
base::Status AgentSessionHandler::HandleValidateDirectory(platform::http::Ctx& c) {
  const std::string path = c.Query("path");
  json::Value body = json::Value::object();
  if (path.empty()) {
    body["valid"] = false;
    body["error"] = "path parameter is required";
    return ReplyJSON(c, 400, body);
  }
  if (auto st = agents::ValidateWorkingDirectory(path); !st) {
    body["valid"] = false;
    body["error"] = st.error().message();
    return ReplyJSON(c, 200, body);
  }
  body["valid"] = true;
  body["path"] = path;
  if (db_ != nullptr) {
    // The lock lives until the end of this block, so it covers both the query and the scan of its
    // row, and is released before the reply is sent.
    auto lock = db_->ReadLock();
    auto row = db_->GetDB().QueryRow("SELECT id FROM projects WHERE path = ? AND is_active = 1 LIMIT 1", path);
    std::string project_id;
    // The project is an extra: with no match or a failed query the folder stays valid and
    // `project_id` is left out.
    if (row.ok() && row->Scan(project_id).ok()) body["project_id"] = project_id;
  }
  return ReplyJSON(c, 200, body);
}

// Keeps the requests whose session `username` may see, in their original order. Whatever can't be
// checked is dropped: a malformed ID, an unknown session, or the whole list when there is no
// storage or the owners can't be loaded.
std::vector<agents::DigestRequest> AgentSessionHandler::filterOwnedDigestRequests(
    std::string_view username, const std::vector<agents::DigestRequest>& requests) {
  std::vector<agents::DigestRequest> kept;
  agents::SessionStorage* storage = sessions_ != nullptr ? sessions_->Storage() : nullptr;
  if (storage == nullptr) return kept;
  SessionOwnerRule rule(ownerLookup(), username);
  // Storage that can list owners answers for all IDs in one call. Other storage takes the loop at
  // the end, which loads the sessions one by one and applies the same rule.
  if (auto* lister = dynamic_cast<agents::SessionOwnerLister*>(storage)) {
    std::vector<std::string> ids;
    for (const auto& r : requests) {
      if (auto id = base::ParseUUID(r.ID)) ids.push_back(*id);
    }
    auto owners = lister->SessionOwners(ids);
    if (!owners) {
      logging::Warning("Failed to load session owners for digests: {}", owners.error().message());
      return kept;
    }
    for (const auto& r : requests) {
      auto id = base::ParseUUID(r.ID);
      if (!id) continue;
      auto it = owners->find(*id);
      if (it == owners->end()) continue;  // no such session
      if (rule.Allows(it->second)) kept.push_back(r);
    }
    return kept;
  }
  for (const auto& r : requests) {
    auto id = base::ParseUUID(r.ID);
    if (!id) continue;
    auto stored = storage->GetSession(*id);
    if (stored && rule.Allows(stored->OwnerUserID)) kept.push_back(r);
  }
  return kept;
}

base::Status AgentSessionHandler::HandleOverviewDigests(platform::http::Ctx& c) {
  if (sessions_ == nullptr || digests_ == nullptr) return ReplyError(c, 503, "session summaries are not available");
  struct Body {
    std::vector<agents::DigestRequest> sessions;
    bool generate = false;
  } body;
  auto parsed = json::Parse(c.Body());
  if (!parsed || !parsed->is_object()) return ReplyError(c, 400, "invalid request body");
  // An absent or null `sessions` means an empty list, and an absent or null `generate` means
  // false. A value of the wrong type is refused with 400.
  if (auto it = parsed->find("sessions"); it != parsed->end() && !it->is_null()) {
    auto list = json::Decode<std::vector<agents::DigestRequest>>(*it);
    if (!list) return ReplyError(c, 400, "invalid request body");
    body.sessions = std::move(*list);
  }
  if (auto it = parsed->find("generate"); it != parsed->end() && !it->is_null()) {
    if (!it->is_boolean()) return ReplyError(c, 400, "invalid request body");
    body.generate = it->get<bool>();
  }
  // The cap applies before the ownership filter, which bounds the number of owner lookups.
  // Requests beyond it are dropped without an error, even if the filter then removes some of those
  // kept.
  if (body.sessions.size() > agents::kDigestMaxRequests) body.sessions.resize(agents::kDigestMaxRequests);
  // A request without a username skips the filter and keeps its full list.
  if (const auto username = principal::Username(c)) body.sessions = filterOwnedDigestRequests(*username, body.sessions);
  json::Value digests = json::Value::object();
  for (const auto& [key, digest] : digests_->Digests(body.sessions, body.generate)) digests[key] = json::Value(digest);
  json::Value out = json::Value::object();
  out["digests"] = std::move(digests);
  return ReplyJSON(c, 200, out);
}

}  // namespace rezaza::server::handlers
