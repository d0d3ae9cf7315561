/*
 * Checks how a model's answer changes the list of detected areas, and how the CLI that produces
 * the answer is run. The first tests hand answer text straight to applyEvaluation. The later ones
 * go through the evaluator and the context generator, which start a shell script in place of the
 * CLI; it records the prompt and key it received and prints a stored answer. Such a test stores
 * the answer first, runs the query, and then reads the records. On failure the evaluator gives
 * back the list it was given, while the generator returns an error.
 */
#include "areas/ai_evaluator.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::database::areas {
namespace {

using rezaza::testing::ScopedEnv;
using rezaza::testing::TempDir;
using rezaza::testing::TempHome;

// Two names share the word "Backend", so a test can tell whether a word in the answer picks one
// match or all of them.
std::vector<DetectedArea> ThreeAreas() {
  return {DetectedArea{.Name = "Backend (server)", .RelativePath = "server", .Confidence = 0.9},
          DetectedArea{.Name = "Backend (api)", .RelativePath = "api", .Confidence = 0.85},
          DetectedArea{.Name = "Tests (tests)", .RelativePath = "tests", .Confidence = 0.9}};
}

std::vector<std::string> Names(const std::vector<DetectedArea>& areas) {
  std::vector<std::string> out;
  for (const auto& a : areas) out.push_back(a.Name);
  return out;
}

TEST(ApplyEvaluationTest, KeepRemoveAndAdjust) {
  struct Case {
    std::string answer;
    std::vector<std::string> want;
  };
  const auto areas = ThreeAreas();
  // Each keep word picks its first match, ignoring case, and the result follows the order of the
  // answer, not of the list. Two words may pick the same area, which then appears twice. When keep
  // is empty or matches nothing, remove is used instead: "nothing" keeps no area, so removing
  // "server" leaves the other two. The keys themselves also match in any case, as "REMOVE" shows.
  for (const auto& c : std::vector<Case>{
           {R"({"keep":["Backend"]})", {"Backend (server)"}},
           {R"j({"keep":["tests","backend (api)","nothing"]})j", {"Tests (tests)", "Backend (api)"}},
           {R"({"keep":["nothing"],"remove":["server"]})", {"Backend (api)", "Tests (tests)"}},
           {R"({"REMOVE":["TESTS"],"Keep":[]})", {"Backend (server)", "Backend (api)"}},
           {R"({"remove":[""]})", {}},
           {R"({"keep":["backend","server"]})", {"Backend (server)", "Backend (server)"}},
       }) {
    RZ_ASSERT_OK_AND_ASSIGN(auto got, applyEvaluation(c.answer, areas));
    EXPECT_EQ(Names(got), c.want) << c.answer;
  }
}

TEST(ApplyEvaluationTest, AdjustmentsChangeCopiesOnly) {
  const auto areas = ThreeAreas();
  // An adjustment applies to every area its word matches, unlike keep: "backend" sets both
  // remaining areas to 0.6.
  RZ_ASSERT_OK_AND_ASSIGN(auto got,
                          applyEvaluation(R"({"remove":["tests"],"confidence_adjustments":{"backend":0.6}})", areas));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(got[0].Confidence, 0.6);
  EXPECT_DOUBLE_EQ(got[1].Confidence, 0.6);
  // The caller's list still holds 0.9, so the new value went into copies.
  EXPECT_DOUBLE_EQ(areas[0].Confidence, 0.9);
}

TEST(ApplyEvaluationTest, UnreadableAnswers) {
  // The fenced answer has valid JSON inside, but the fence is not stripped, so it fails like plain
  // prose. A string where keep needs a list is refused too.
  for (const char* answer : {R"({"merge_suggestions":["a"]})", "```json\n{\"keep\":[]}\n```", "[]",
                                   R"({"keep":"Backend"})", "not json"}) {
    EXPECT_FALSE(applyEvaluation(answer, ThreeAreas()).ok()) << answer;
  }
}

// A stand-in for the CLI: a script that records the prompt line and the key it was given,
// then answers with the text of $ANSWER_FILE (or nothing) as one assistant message.
class AIQueryTest : public ::testing::Test {
 protected:
  // The script answers --version and exits before it touches its input. Otherwise it reads one
  // line, which must hold the whole prompt message, and takes its answer from the file named
  // answer in $RECORD_DIR.
  AIQueryTest() {
    // Some shell details matter. "read -r" keeps the backslashes of the JSON line.
    // "${ANTHROPIC_API_KEY-unset}" writes "unset" just when the variable does not exist. "exec
    // sleep" replaces the shell, so ending the child also ends the sleep. The last cat reads until
    // the caller closes the pipe, so the script does not exit while the caller may still be
    // writing.
    cli_ = dir_.Write("claude",
                      "#!/bin/bash\n"
                      "if [ \"$1\" = --version ]; then echo '2.1.347 (Claude Code)'; exit 0; fi\n"
                      "read -r line\n"
                      "printf '%s' \"$line\" > \"$RECORD_DIR/prompt\"\n"
                      "printf '%s' \"${ANTHROPIC_API_KEY-unset}\" > \"$RECORD_DIR/key\"\n"
                      "if [ -n \"$HANG\" ]; then exec sleep 60; fi\n"
                      "if [ -s \"$RECORD_DIR/answer\" ]; then\n"
                      "  printf '{\"type\":\"assistant\",\"message\":{\"model\":\"m\",\"content\":[{\"type\":\"text\","
                      "\"text\":%s}]}}\\n' \"$(cat \"$RECORD_DIR/answer\")\"\n"
                      "fi\n"
                      "echo '{\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"s\",\"is_error\":false}'\n"
                      "cat >/dev/null\n")
               .string();
    ::chmod(cli_.c_str(), 0755);
  }

  // The answer as a JSON string literal (the script pastes it into the message).
  void Answer(const std::string& text) { dir_.Write("answer", nlohmann::json(text).dump()); }
  // The recorded line is the JSON message sent to the CLI, and the prompt is its message.content.
  // The file exists only after the script has handled a query.
  std::string Prompt() {
    auto line = nlohmann::json::parse(*base::ReadFile((dir_.path() / "prompt").string()));
    return line["message"]["content"].get<std::string>();
  }
  // Each run of the script overwrites this file, so it shows the key of the latest run.
  std::string Key() { return *base::ReadFile((dir_.path() / "key").string()); }

  TempHome home_;
  // Has to be declared before record_, which takes its path: members are initialised in the order
  // of their declaration.
  TempDir dir_;
  ScopedEnv record_{"RECORD_DIR", dir_.str()};
  // Both key variables are removed, so a key set in the shell that starts the tests cannot reach
  // the child and change what Key() reports.
  ScopedEnv no_key_{"ANTHROPIC_API_KEY", std::nullopt};
  ScopedEnv no_key2_{"CLAUDE_API_KEY", std::nullopt};
  std::string cli_;
};

TEST_F(AIQueryTest, EvaluationRunsTheCLIWithThePromptAndAppliesTheAnswer) {
  Answer(R"({"keep":["Backend"],"notes":"ok"})");
  auto evaluator = NewAIEvaluator("sk-child-only", "", "readme", "go");
  evaluator->SetCLIPathForTesting(cli_);
  RZ_ASSERT_OK_AND_ASSIGN(auto got, evaluator->EvaluateDetectionQuality(base::Background(), ThreeAreas()));
  // "Backend" matches two of the three areas, and the first one alone is kept.
  EXPECT_EQ(Names(got), std::vector<std::string>{"Backend (server)"});

  const std::string prompt = Prompt();
  EXPECT_TRUE(prompt.starts_with("You are a project structure expert. Evaluate these detected project areas and "
                                 "identify:\n1. Areas that are too granular/nested"));
  // The confidence of 0.9 is printed as a percentage. Fields with no value keep their line, so
  // each area has the same shape in the prompt.
  EXPECT_THAT(prompt, ::testing::HasSubstr("Project Type: go\n\nDetected Areas:\n1. Name: Backend (server)\n"
                                           "   Path: server\n   Type: \n   Confidence: 90%\n   Description: \n\n"
                                           "2. Name: Backend (api)"));
  EXPECT_TRUE(prompt.ends_with("aim for 4-8 main areas unless the project is very large or complex.\n"
                               "Return ONLY valid JSON, no additional text."));
  // The key reached the child; the program's own environment never held it.
  EXPECT_EQ(Key(), "sk-child-only");
  EXPECT_EQ(std::getenv("ANTHROPIC_API_KEY"), nullptr);
}

TEST_F(AIQueryTest, EvaluationKeepsTheListOnEveryFailure) {
  const auto areas = ThreeAreas();
  // The oversized answer is valid and would cut the list to one area if applied. Its padding alone
  // is kMaxAIAnswerBytes long, so the text around it pushes the whole past the limit, and getting
  // all three areas back shows it was dropped.
  auto evaluator = NewAIEvaluator("", "", "", "go");
  // Not JSON; JSON too large to collect whole; no answer; a CLI that is not there.
  for (const std::string& answer : {std::string("I think you should keep Backend"),
                                   "{\"keep\":[\"Backend\"],\"notes\":\"" + std::string(kMaxAIAnswerBytes, 'x') + "\"}",
                                   std::string()}) {
    // The text is stored as a JSON literal, so even the empty string makes a file of two quote
    // characters. The script's size test passes, and it sends a message whose text is empty.
    Answer(answer);
    evaluator->SetCLIPathForTesting(cli_);
    RZ_ASSERT_OK_AND_ASSIGN(auto got, evaluator->EvaluateDetectionQuality(base::Background(), areas));
    EXPECT_EQ(got, areas) << answer.substr(0, 40);
  }
  // A CLI that cannot be started is treated like a bad answer: the call succeeds with the
  // unchanged list.
  evaluator->SetCLIPathForTesting((dir_.path() / "missing-claude").string());
  RZ_ASSERT_OK_AND_ASSIGN(auto got, evaluator->EvaluateDetectionQuality(base::Background(), areas));
  EXPECT_EQ(got, areas);
  // The missing CLI wrote nothing, so this record comes from the last run in the loop.
  EXPECT_EQ(Key(), "unset");  // no key anywhere: the child ran without one
}

TEST_F(AIQueryTest, KeyFromTheEnvironmentAndTheParentLeftAlone) {
  // Overrides the fixture's removal of this variable for the length of the test.
  ScopedEnv parent_key("ANTHROPIC_API_KEY", "sk-from-env");
  Answer("Work carefully.");
  auto generator = NewAIContextGenerator("sk-given", "", "", "");
  generator->SetCLIPathForTesting(cli_);
  RZ_ASSERT_OK_AND_ASSIGN(auto text, generator->GenerateContextPrompt(base::Background(), "Backend (server)", "",
                                                                      "server", ""));
  EXPECT_EQ(text, "Work carefully.");
  // The key given to the generator wins over the inherited one in the child, and the next check
  // shows that the parent's variable kept its value.
  EXPECT_EQ(Key(), "sk-given");
  EXPECT_STREQ(std::getenv("ANTHROPIC_API_KEY"), "sk-from-env");

  auto from_env = NewAIContextGenerator("", "", "", "");
  from_env->SetCLIPathForTesting(cli_);
  RZ_ASSERT_OK(from_env->GenerateContextPrompt(base::Background(), "A", "", "a", ""));
  // With no key of its own to pass, the generator leaves the child with the one from the
  // environment.
  EXPECT_EQ(Key(), "sk-from-env");
}

TEST_F(AIQueryTest, ContextPromptText) {
  Answer("  Keep handlers small.\n");
  // The README is 600 characters long so that it exceeds the preview: the prompt must show the
  // first 500 followed by "...".
  auto generator = NewAIContextGenerator("", "", std::string(600, 'r'), "go");
  generator->SetCLIPathForTesting(cli_);
  RZ_ASSERT_OK_AND_ASSIGN(auto text, generator->GenerateContextPrompt(base::Background(), "Backend (server)",
                                                                      "backend", "server", "Backend API"));
  // The spaces and the newline around the stored answer are trimmed off.
  EXPECT_EQ(text, "Keep handlers small.");
  // The whole prompt is compared, so any change to its wording has to be made here as well.
  EXPECT_EQ(Prompt(),
            "You are a code context generation expert. Generate a concise, actionable context prompt for a developer "
            "working on a specific project area.\n\nProject Information:\n- Project Type: go\n"
            "- Project README Preview:\n" +
                std::string(500, 'r') +
                "...\n\nArea Information:\n- Area Name: Backend (server)\n- Area Type: backend\n"
                "- Relative Path: server\n- Auto-Generated Description: Backend API\n\nRequirements:\n"
                "1. Generate a context prompt that a developer would use when working in this area\n"
                "2. The prompt should be specific to the project type and area\n"
                "3. Include best practices relevant to the technology stack\n"
                "4. Be concise (2-3 sentences max)\n5. Focus on actionable guidance\n"
                "6. Return ONLY the context prompt, no additional text or explanations\n\n"
                "Generate the context prompt now:");
}

TEST_F(AIQueryTest, GenerationErrors) {
  auto generator = NewAIContextGenerator("", "", "", "");
  generator->SetCLIPathForTesting(cli_);
  Answer("");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto empty, generator->GenerateContextPrompt(base::Background(), "A", "", "a", ""));
  EXPECT_EQ(empty.message(), "no response from Claude");

  // A CLI that never answers ends with the caller's deadline, not a hang.
  ScopedEnv hang("HANG", "1");
  // The script would sleep for 60 seconds, so returning after about half a second depends on the
  // deadline reaching the child.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(500));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto silent, generator->GenerateContextPrompt(ctx, "A", "", "a", ""));
  // Running out of time gives the same message as an empty answer, so the text does not tell a
  // caller which of them happened.
  EXPECT_EQ(silent.message(), "no response from Claude");
  cancel();

  generator->SetCLIPathForTesting((dir_.path() / "missing-claude").string());
  RZ_ASSERT_ERROR_AND_ASSIGN(auto missing, generator->GenerateContextPrompt(base::Background(), "A", "", "a", ""));
  // Failing to start the CLI has its own prefix, which sets it apart from a CLI that ran and said
  // nothing.
  EXPECT_TRUE(missing.message().starts_with("failed to generate context: ")) << missing.message();
}

}  // namespace
}  // namespace rezaza::database::areas
