// The texts of a digest: the prompt and its transcript, and the reading and cleaning of the
// answer.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_codec.h"
#include "engine/session_digest.h"
#include "engine/tool_input_summary.h"

namespace rezaza::server::agents {
namespace {

// Holds the model's answer exactly as decoded. parseDigest moves both fields on into a
// DigestAnswer, so nothing here has been trimmed, limited or checked for duplicates yet.
struct DigestReply {
  static constexpr std::string_view kJsonTypeName = "agents.digestReply";
  std::string summary;
  std::vector<std::string> tags;
};

void DecodeJson(base::json::ObjectDecoder& d, DigestReply& r) { d.Field("summary", r.summary).Field("tags", r.tags); }

// Returns a view into the argument, so the caller's text must outlive the result. The casts matter
// because isspace is undefined for negative values, which bytes of UTF-8 text can be where char is
// signed.
std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Only the test for blankness trims: a value with any visible text comes back whole, outer spaces
// included.
std::string OrDash(const std::string& value) { return TrimAsciiSpace(value).empty() ? "-" : value; }

// Reduces a tag to a-z, 0-9 and inner hyphens. " #Bug Fix! " is trimmed, loses its "#", becomes
// lower case with the space turned into "-", and drops "!", giving "bug-fix". Other characters
// vanish without a replacement, so "bug_fix" becomes "bugfix".
std::string CleanTag(std::string_view raw) {
  std::string_view t = TrimAsciiSpace(raw);
  if (t.starts_with('#')) t.remove_prefix(1);
  t = TrimAsciiSpace(t);
  std::string out;
  for (char c : t) {
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == ' ') lower = '-';
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-') out.push_back(lower);
  }
  std::size_t begin = out.find_first_not_of('-');
  // True when nothing was kept or only hyphens were. The empty result tells cleanDigest to skip
  // the tag.
  if (begin == std::string::npos) return "";
  std::size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

std::string RoleLabel(const std::string& role) {
  if (role == "user") return "User";
  if (role == "assistant") return "Agent";
  if (role == "system") return "System";
  // An unknown role is shown under its own name, so its messages still reach the transcript.
  return role;
}

}  // namespace

namespace internal {

// Reads the decimal number before the first colon: "12:abc" gives 12, and a version without a
// colon is read whole. Zero is also the result for an empty, non-numeric or too large head, so
// callers cannot tell those from a real 0.
std::int64_t versionMessageCount(std::string_view version) {
  std::string_view head = version.substr(0, version.find(':'));
  if (head.empty()) return 0;
  std::int64_t n = 0;
  for (char c : head) {
    if (c < '0' || c > '9') return 0;
    // Checked before multiplying, because signed overflow is undefined. Subtracting 9 leaves room
    // for the largest next digit, at the price of refusing the last few values just below
    // INT64_MAX.
    if (n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Project, status, task and activity keep their place and show "-" when blank, while an empty
// branch or tag list leaves no trace in the prompt. The texts go in at full length, so limits are
// up to whoever fills the input.
std::string digestPrompt(const DigestInput& input) {
  std::string out = fmt::format("Project: {}", OrDash(input.Project));
  if (!input.Branch.empty()) out += fmt::format(" (branch {})", input.Branch);
  out += fmt::format("\nStatus: {}\n", OrDash(input.Status));
  if (!input.KnownTags.empty()) {
    out += fmt::format("Tags already used on other sessions (reuse one when it fits): {}\n",
                       fmt::join(input.KnownTags, ", "));
  }
  out += fmt::format(
      "\n<first_request>\n{}\n</first_request>\n\n<recent_activity>\n{}\n</recent_activity>\n\n",
      OrDash(input.Task), OrDash(input.Activity));
  out +=
      "Write a JSON object with:\n"
      "- \"summary\": one sentence, at most 120 characters, saying what the agent is working on and where it is "
      "at, e.g. \"Fixing flaky Codex tests; race found in codex_subagents, patch in progress\". No preamble, no "
      "\"The agent\".\n"
      "- \"tags\": 2 to 4 short lowercase topic tags (one or two words, hyphenated), such as \"auth\", "
      "\"deploy\", \"frontend\", \"bug-fix\". Describe the work, not the status.\n"
      "Reply with only the JSON object.";
  return out;
}

// Takes the span from the first "{" to the last "}", so prose or a code fence around the object
// does no harm. Two separate objects would be joined into one span that fails to decode. The
// answer is returned raw; cleanDigest applies the limits.
base::Result<DigestAnswer> parseDigest(std::string_view reply) {
  std::size_t open = reply.find('{');
  std::size_t close = reply.rfind('}');
  // The last test covers a reply such as "} {", where the unsigned length computed below would
  // wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Error("no JSON object in reply");
  }
  auto decoded = base::json::DecodeText<DigestReply>(reply.substr(open, close - open + 1));
  if (!decoded) return decoded.error();
  return DigestAnswer{.Summary = std::move(decoded->summary), .Tags = std::move(decoded->tags)};
}

// Brings an answer within the digest's limits by shortening the summary and dropping unusable
// tags; it never fails, and may return no tags at all.
DigestAnswer cleanDigest(DigestAnswer answer) {
  DigestAnswer out;
  out.Summary = collapseSpace(answer.Summary);
  // A prefix shorter than the whole means the summary is too long. It is then cut one character
  // earlier to leave room for the ellipsis, and trimmed so that no space stands before it.
  if (std::string_view head = firstChars(out.Summary, kDigestSummaryChars); head.size() < out.Summary.size()) {
    out.Summary = std::string(TrimAsciiSpace(firstChars(out.Summary, kDigestSummaryChars - 1))) + "…";
  }
  for (const auto& raw : answer.Tags) {
    std::string tag = CleanTag(raw);
    // An overlong tag is dropped, not cut, since half a word would make a misleading topic.
    // Cleaned tags are pure ASCII, so bytes and characters agree here.
    if (tag.empty() || tag.size() > kDigestTagBytes) continue;
    // Comparing after cleaning makes "#Auth" and "auth" the same tag; the first one keeps its
    // place.
    if (std::find(out.Tags.begin(), out.Tags.end(), tag) != out.Tags.end()) continue;
    out.Tags.push_back(std::move(tag));
    // Only accepted tags count, so rejected ones use up none of the limit.
    if (out.Tags.size() == kDigestMaxTags) break;
  }
  return out;
}

// Content may be plain text or a JSON list of blocks. For a list, only non-blank "text" blocks are
// joined; either way the result is one space-collapsed string, empty when there is nothing to
// show.
std::string messageText(const MessageRecord& message) {
  std::string_view content = TrimAsciiSpace(message.Content);
  std::string text(content);
  if (content.starts_with('[')) {
    // Text that merely begins with a bracket, such as "[wip] fix login", fails to parse and stays
    // as it is.
    if (auto parsed = base::json::Parse(content); parsed && parsed->is_array()) {
      bool blocks = true;
      std::vector<std::string> texts;
      for (const auto& item : *parsed) {
        if (!item.is_object()) {
          blocks = false;
          break;
        }
        auto type = item.find("type");
        auto body = item.find("text");
        // The is_string test must come first, because get_ref throws when the value has another
        // type.
        bool is_text = type != item.end() && type->is_string() && type->get_ref<const std::string&>() == "text";
        if (is_text && body != item.end() && body->is_string() &&
            !collapseSpace(body->get_ref<const std::string&>()).empty()) {
          texts.push_back(body->get<std::string>());
        }
      }
      // A list holding only other kinds of block yields an empty text here, not its raw JSON, and
      // transcriptTail then writes no line for it.
      if (blocks) text = fmt::format("{}", fmt::join(texts, "\n"));
    }
  }
  return collapseSpace(text);
}

// Builds one line per message text and per tool use, then keeps the newest lines that fit into
// `limit` bytes, in their original order.
std::string transcriptTail(const std::vector<MessageRecord>& messages, std::size_t limit) {
  std::vector<std::string> lines;
  for (const auto& message : messages) {
    if (std::string text = messageText(message); !text.empty()) {
      lines.push_back(RoleLabel(message.Role) + ": " + cutChars(text, kDigestLineChars));
    }
    if (message.ToolUses.empty()) continue;
    auto uses = base::json::Parse(message.ToolUses);
    // Unreadable tool data costs only the tool lines; the message's text line has already been
    // added.
    if (!uses || !uses->is_array()) continue;
    for (const auto& use : *uses) {
      if (!use.is_object()) continue;
      auto name = use.find("name");
      std::string line = "Tool: " + (name != use.end() && name->is_string() ? name->get<std::string>() : "");
      auto input = use.find("input");
      if (input != use.end()) {
        if (std::string summary = internal::toolInputSummary(*input); !summary.empty()) line += " " + summary;
      }
      lines.push_back(std::move(line));
    }
  }
  std::size_t first = lines.size();
  std::size_t used = 0;
  while (first > 0) {
    const std::string& line = lines[first - 1];
    // The newest line is kept even if it alone exceeds the limit. With three lines of 4 bytes and
    // a limit of 10, the newest brings `used` to 5, the next fits at 9 and brings it to 10, and
    // the oldest would reach 14, so two lines remain.
    if (first != lines.size() && used + line.size() > limit) break;
    used += line.size() + 1;
    --first;
  }
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// The system prompt names the same two keys that digestPrompt asks for and DigestReply decodes, so
// a renamed key must change in all three places.
std::vector<std::string> digestCLIArgs() {
  return {"-p",
          "--model",
          "haiku",
          "--no-session-persistence",
          "--setting-sources",
          "",
          "--settings",
          "{\"disableAllHooks\":true,\"alwaysThinkingEnabled\":false}",
          "--strict-mcp-config",
          "--tools",
          "",
          "--system-prompt",
          "You label coding-agent sessions for a dashboard. You read a transcript excerpt and reply with only a "
          "JSON object {\"summary\": string, \"tags\": string[]}.",
          "--output-format",
          "json"};
}

}  // namespace internal

void to_json(base::json::Value& j, const SessionDigest& digest) {
  j = base::json::Value::object();
  base::json::Put(j, "session_id", digest.SessionID);
  base::json::Put(j, "summary", digest.Summary);
  base::json::Put(j, "tags", digest.Tags);
  base::json::Put(j, "version", digest.Version);
  base::json::Put(j, "updated_at", digest.UpdatedAt);
  // The key is written only when true; readers must take its absence as not pending.
  if (digest.Pending) base::json::Put(j, "pending", true);
}

void DecodeJson(base::json::ObjectDecoder& d, DigestRequest& request) {
  d.Field("id", request.ID).Field("version", request.Version);
}

}  // namespace rezaza::server::agents
