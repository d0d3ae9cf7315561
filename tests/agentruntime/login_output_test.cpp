#include "agentruntime/login_output.h"

#include <gtest/gtest.h>

#include <string>

namespace rezaza::agentruntime {
namespace {

TEST(StripTerminalTest, RemovesControlSequences) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\x1b]8;;https://a.example/x\x07link\x1b]8;;\x07.", " https://a.example/x link  ."},
      {"\x1b]8;id=1;https://a.example/y\x1b\\text\x1b]8;;\x1b\\", " https://a.example/y text  "},
      {"\x1b]0;window title\x07rest", "rest"},
      {"\x1b[1;32mgreen\x1b[0m \x1b[?25lhidden cursor\x1b[2K", "green hidden cursor"},
      {"plain text", "plain text"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripTerminal(c.in), c.want) << c.in;
}

TEST(ParseClaudeLoginOutputTest, FindsTheAddressAndTheCodePrompt) {
  struct Case {
    std::string in;
    std::string url;
    bool accepts_code;
  };
  const Case cases[] = {
      {"\x1b]8;;https://claude.ai/oauth?a=1\x07here\x1b]8;;\x07\n", "https://claude.ai/oauth?a=1", false},
      {"Open (https://claude.ai/oauth?a=1).\nPaste code here if prompted > ", "https://claude.ai/oauth?a=1", true},
      {"Go to \x1b[4mhttps://x.example/p,\x1b[0m then Enter Code: ", "https://x.example/p", true},
      {"<https://x.example/q> then paste the code", "https://x.example/q", true},
      {"http://insecure.example/ only", "", false},
  };
  for (const Case& c : cases) {
    ClaudeLoginOutput got = ParseClaudeLoginOutput(c.in);
    EXPECT_EQ(got.auth_url, c.url) << c.in;
    EXPECT_EQ(got.accepts_code, c.accepts_code) << c.in;
  }
}

TEST(LastLineTest, TheLastMeaningfulLine) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Visit https://claude.ai/x?y=1 to sign in\n\n  \n", "Visit <url> to sign in"},
      {"Login failed: bad code\nPaste code here if prompted > ", "Login failed: bad code"},
      {"Paste code here if prompted > abc\n", "abc"},
      {"\x1b[31mError: token expired\x1b[0m\r\n", "Error: token expired"},
      {"", ""},
      {"\n \n", ""},
      {std::string(201, 'x'), std::string(200, 'x') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(LastLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace rezaza::agentruntime
