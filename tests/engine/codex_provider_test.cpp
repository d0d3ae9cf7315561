#include "engine/codex_provider.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/provider_repository.h"
#include "engine/session_test_support.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(CodexSessionTest, ProviderModelSandboxAndEffort) {
  struct ProviderCase {
    std::string_view provider, model;
    bool codex;
  };
  for (auto [provider, model, codex] :
       {ProviderCase{" CODEX ", "claude-sonnet", true}, ProviderCase{"", "GPT-5.5-Codex", true},
        ProviderCase{"openai", "gpt-5-codex", false}, ProviderCase{"", "gpt-5.5", false},
        ProviderCase{"  ", "gpt-5-codex", false}}) {
    EXPECT_EQ(isCodexProvider(provider, model), codex) << provider << "/" << model;
  }

  struct SandboxCase {
    std::optional<std::string> mode;
    std::optional<bool> skip;
    std::string_view want;
  };
  for (const auto& [mode, skip, want] :
       {SandboxCase{" Read-Only ", {}, "read-only"}, SandboxCase{{}, {}, "workspace-write"},
        SandboxCase{"YOLO", {}, "danger-full-access"}, SandboxCase{"bypassPermissions", {}, "danger-full-access"},
        SandboxCase{"allow-all", {}, "danger-full-access"}, SandboxCase{"read-only", true, "danger-full-access"},
        SandboxCase{"read-only", false, "read-only"}, SandboxCase{"plan", {}, "workspace-write"}}) {
    SessionOptions o;
    o.PermissionMode = mode;
    o.DangerouslySkipPermissions = skip;
    EXPECT_EQ(codexSandboxMode(o), want) << mode.value_or("(unset)");
  }

  struct EffortCase {
    std::optional<std::string> effort;
    std::string_view want;
  };
  for (const auto& [effort, want] : {EffortCase{"High", "high"}, EffortCase{" xhigh ", "xhigh"},
                                     EffortCase{"extreme", ""}, EffortCase{{}, ""}}) {
    EXPECT_EQ(codexReasoningEffort(effort), want) << effort.value_or("(unset)");
  }
}

TEST(CodexSessionTest, PreambleJoinsSystemPromptAndHandedOverContext) {
  struct Case {
    std::optional<std::string> system;
    std::string summary, want;
  };
  for (const auto& [system, summary, want] :
       {Case{" Be brief. ", "  we fixed the build ",
             "Be brief.\n\nContext handed over from a previous session:\nwe fixed the build"},
        Case{{}, "x", "Context handed over from a previous session:\nx"}, Case{"  ", " ", ""}}) {
    Session s;
    s.Options.SystemPrompt = system;
    s.ContextSummary = summary;
    EXPECT_EQ(codexPreamble(s), want);
  }
}

using CodexConfigTest = testing::ProviderRowsTest;

TEST_F(CodexConfigTest, ResolvesKeysInOrderAndNeverSendsAStoredKeyToASessionURL) {
  const std::vector<Row> both = {{"codex", "sk-codex-row", "https://codex.row/v1"},
                                 {"openai", "sk-openai-row", "https://openai.custom/v1"}};
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::optional<std::string> session_key, session_url, codex_env, openai_env;
    std::string want_key, want_url;
  };
  const std::vector<Case> cases = {
      {"the session's key wins over the rows and the environment", both, "sk-session", {}, "sk-env", "sk-env2",
       "sk-session", "https://codex.row/v1"},
      {"the codex row first", both, {}, {}, "sk-env", {}, "sk-codex-row", "https://codex.row/v1"},
      {"the openai row's key, never its URLs", {both[1]}, {}, {}, "sk-env", {}, "sk-openai-row", ""},
      {"a session URL without a session key gets no key", both, {}, "https://chosen.example/v1", "sk-env", "sk-env2",
       "", "https://chosen.example/v1"},
      {"a session URL goes with the session's own key", both, "sk-session", "https://mine.example/v1", {}, {},
       "sk-session", "https://mine.example/v1"},
      {"CODEX_API_KEY, then OPENAI_API_KEY", {}, {}, {}, "sk-env", "sk-env2", "sk-env", ""},
      {"OPENAI_API_KEY last", {}, {}, {}, {}, "sk-env2", "sk-env2", ""},
  };
  for (const Case& c : cases) {
    Store(c.rows);
    rezaza::testing::ScopedEnv codex_env("CODEX_API_KEY", c.codex_env);
    rezaza::testing::ScopedEnv openai_env("OPENAI_API_KEY", c.openai_env);
    SessionOptions o;
    o.APIKey = c.session_key;
    o.BaseURL = c.session_url;
    const CodexConfig got = resolveCodexConfig(repo_, o);
    EXPECT_EQ(got.APIKey, c.want_key) << c.name;
    EXPECT_EQ(got.BaseURL, c.want_url) << c.name;
  }
  // The rows hold their keys sealed: what resolved them opened them.
  Store(both);
  RZ_ASSERT_OK_AND_ASSIGN(auto row, repo_->GetProvider("codex"));
  EXPECT_THAT(row.APIKey.value_or(""), ::testing::StartsWith("enc:"));
  // Without a database only the session and the environment count.
  rezaza::testing::ScopedEnv codex_env("CODEX_API_KEY", "sk-env");
  EXPECT_EQ(resolveCodexConfig(nullptr, {}).APIKey, "sk-env");
}

class CodexImagesTest : public ::testing::Test {
 protected:
  static ContentBlock Image(std::string media_type, std::string data) {
    return {.Type = "image", .Source = ImageSource{.Type = "base64", .MediaType = std::move(media_type), .Data = std::move(data)}};
  }
  std::vector<fs::path> Left() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path());
    return out;
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  rezaza::testing::TempDir tmp_;
  rezaza::testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.str()};
};

TEST_F(CodexImagesTest, AnImageAloneGetsTheRequestTextAndAPrivateFile) {
  RZ_ASSERT_OK_AND_ASSIGN(auto converted, codexInputsFromContent({Image("image/png", base::Base64Encode("PNGDATA"))}));
  auto& [inputs, cleanup] = converted;
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].Type, "text");
  EXPECT_EQ(inputs[0].Text, kCodexImagesOnlyText);
  EXPECT_EQ(inputs[1].Type, "local_image");
  const fs::path file = inputs[1].Path;
  EXPECT_EQ(file.filename(), "image-0.png");
  EXPECT_EQ(file.parent_path().parent_path(), tmp_.path());
  EXPECT_TRUE(file.parent_path().filename().string().starts_with(kCodexImageFolderPrefix));
  EXPECT_EQ(Read(file), "PNGDATA");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
  cleanup();
  EXPECT_THAT(Left(), IsEmpty());
}

TEST_F(CodexImagesTest, BlocksKeepTheirPositionsAndTheExtensionFollowsTheMediaType) {
  const std::string data = base::Base64Encode("x");
  RZ_ASSERT_OK_AND_ASSIGN(
      auto converted,
      codexInputsFromContent({{.Type = "text", .Text = "look"}, Image("image/JPEG", data), Image("image/svg+xml", data),
                              {.Type = "image"}, Image("image/webp", ""), {.Type = "document", .Text = "skip"},
                              Image("Image/GIF", data), Image("image/webp", data), {.Type = "text", .Text = ""}}));
  std::vector<std::string> got;
  for (const CodexInput& in : converted.first) {
    got.push_back(in.Type + ":" + (in.Type == "text" ? in.Text : fs::path(in.Path).filename().string()));
  }
  EXPECT_THAT(got, ::testing::ElementsAre("text:look", "local_image:image-1.jpg", "local_image:image-2.png",
                                          "local_image:image-6.gif", "local_image:image-7.webp"));
  // Dropped without being run, the clean-up still takes the folder with it.
  converted = {};
  EXPECT_THAT(Left(), IsEmpty());
}

TEST_F(CodexImagesTest, InvalidBase64LeavesNothingBehind) {
  for (const std::vector<ContentBlock>& blocks :
       {std::vector<ContentBlock>{Image("image/png", "%%%")},
        std::vector<ContentBlock>{Image("image/png", base::Base64Encode("ok")), Image("image/png", "abc")}}) {
    auto converted = codexInputsFromContent(blocks);
    ASSERT_FALSE(converted.ok());
    EXPECT_THAT(converted.error().message(), HasSubstr("codex provider: invalid base64 image data: illegal base64 data"));
    EXPECT_THAT(Left(), IsEmpty());
  }
}

TEST_F(CodexImagesTest, AFolderThatCannotBeMadeIsAnError) {
  rezaza::testing::ScopedEnv missing("TMPDIR", (tmp_.path() / "missing").string());
  auto converted = codexInputsFromContent({Image("image/png", base::Base64Encode("x"))});
  ASSERT_FALSE(converted.ok());
  EXPECT_THAT(converted.error().message(), HasSubstr("codex provider: failed to create image temp dir: "));
}

}  // namespace
}  // namespace rezaza::server::agents
