// The default digest generator: one run of the Claude Code CLI in print mode.
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/try.h"
#include "base/json_codec.h"
#include "base/run_capture.h"
#include "base/temp_folder.h"
#include "sdk/claude/transport/find_cli.h"
#include "engine/session_digest.h"
#include "engine/tool_input_summary.h"

extern char** environ;

namespace rezaza::server::agents {
namespace {

// The most output one run may print (both streams); the answer is a few hundred bytes.
constexpr std::size_t kDigestMaxOutputBytes = 4 * 1024 * 1024;
// Characters of the CLI's stderr or error reply quoted in an error.
constexpr std::size_t kDigestQuotedChars = 300;

struct CLIReply {
  static constexpr std::string_view kJsonTypeName = "agents.claudeReply";
  std::string result;
  bool is_error = false;
};

void DecodeJson(base::json::ObjectDecoder& d, CLIReply& r) { d.Field("result", r.result).Field("is_error", r.is_error); }

std::string TrimmedText(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// This process's environment with MAX_THINKING_TOKENS=0 in place of any earlier value.
std::vector<std::string> DigestEnv() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("MAX_THINKING_TOKENS=")) continue;
    env.emplace_back(text);
  }
  env.emplace_back("MAX_THINKING_TOKENS=0");
  return env;
}


}  // namespace

base::Result<DigestAnswer> ClaudeDigestGenerator(const base::ContextPtr& ctx, const DigestInput& input) {
  std::string cli = RZ_TRY(sdk::claude::transport::FindCLI());
  return RunClaudeDigest(ctx, input, cli);
}

base::Result<DigestAnswer> RunClaudeDigest(const base::ContextPtr& ctx, const DigestInput& input,
                                           const std::string& cli_path) {
  base::TempFolder folder = RZ_TRY(base::TempFolder::Make("rezaza-digest-"));
  // Its own group, so the end of the context also ends whatever the CLI started.
  auto run = base::RunCapture(ctx,
                              {.path = cli_path,
                               .args = internal::digestCLIArgs(),
                               .dir = folder.path(),
                               .env = DigestEnv(),
                               .stdin_mode = base::Stdio::kPipe,
                               .stdout_mode = base::Stdio::kPipe,
                               .stderr_mode = base::Stdio::kPipe,
                               .group = base::ProcessGroup::kNew},
                              {.stdin_data = internal::digestPrompt(input), .max_bytes = kDigestMaxOutputBytes});
  std::string stderr_text = run ? run->stderr_text : "";
  base::Status failed = run ? run->Check() : base::Status(run.error());
  if (!failed) {
    return base::Error(fmt::format("claude: {}: {}", failed.error().message(),
                                   internal::cutChars(TrimmedText(stderr_text), kDigestQuotedChars)));
  }
  auto reply = base::json::DecodeText<CLIReply>(run->stdout_text);
  if (!reply) return base::Error(fmt::format("unreadable claude output: {}", reply.error().message()));
  if (reply->is_error) {
    return base::Error(fmt::format("claude: {}", internal::cutChars(reply->result, kDigestQuotedChars)));
  }
  return internal::parseDigest(reply->result);
}

}  // namespace rezaza::server::agents
