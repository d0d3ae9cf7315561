/*
 * Checks how the rezaza command tree is searched, run and described. HasSubcommand and Find look
 * at argument lists without running an action; RunTree passes a list to Execute with temporary
 * files as its streams and hands back what was written. The help tests read the texts straight
 * from the commands. Each test builds its own root with NewRootCommand.
 */
#include "cli/command.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/tree.h"

namespace rezaza::cli {
namespace {

TEST(HasSubcommandTest, FollowsTheSearchRules) {
  const auto root = NewRootCommand();
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  // Only the first word that is neither a flag nor a flag's value has to name a command, so "gpu
  // word" counts although gpu has no such child. A value joined with "=" uses up no further
  // argument.
  for (const auto& [args, want] : {
           Case{{}, false},
           Case{{"--help"}, false},
           Case{{"-h"}, false},
           Case{{"-v"}, false},
           Case{{"--version"}, false},
           Case{{"help", "gpu"}, false},
           Case{{"completion"}, false},
           Case{{"__complete"}, false},
           Case{{"frobnicate"}, false},
           Case{{"Gpu"}, false},               // exact, case-sensitive
           Case{{"gp"}, false},                // no prefix matching
           Case{{"-v", "gpu", "status"}, true},  // a boolean takes no value
           Case{{"--directory", "x", "gpu", "status"}, true},
           Case{{"-d", "x", "gpu", "status"}, true},
           Case{{"--directory", "gpu"}, false},  // the text flag takes "gpu"
           Case{{"--nosuch", "gpu"}, false},     // an unknown flag counts as taking a value
           Case{{"--", "gpu"}, false},           // "--" ends the scan
           Case{{"--directory=x", "gpu"}, true},
           Case{{"gpu", "word"}, true},
           Case{{"gpu", "status", "extra"}, true},
           Case{{"cert", "--info"}, true},
           Case{{"mcp-server"}, true},
       }) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(HasSubcommand(*root, args), want) << shown;
  }
}

TEST(FindTest, DescendsAndKeepsTheRest) {
  const auto root = NewRootCommand();
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::string> rest;
  };
  // Command names are taken out and the rest stays in order. In the last case "status" is the
  // value of -d, so the search goes on to "run".
  for (const auto& [args, path, rest] : {
           Case{{"-v", "gpu", "status"}, "rezaza gpu status", {"-v"}},
           Case{{"gpu", "word"}, "rezaza gpu", {"word"}},
           Case{{"gpu", "-d", "status", "run", "x"}, "rezaza gpu run", {"-d", "status", "x"}},
       }) {
    auto found = Find(*root, args);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->command->Path(), path);
    EXPECT_EQ(found->args, rest);
  }
  auto unknown = Find(*root, std::vector<std::string>{"frobnicate"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown command \"frobnicate\" for \"rezaza\"");
}

// Runs the tree with a recording action on `gpu status` and captured streams.
struct Executed {
  bool ok;
  std::string out, err, message;
};

// Execute writes to FILE streams, so temporary files take the output. slurp rewinds first, because
// writing leaves the position at the end, and then closes the file, which also removes it.
Executed RunTree(Command& root, std::vector<std::string> args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  base::Status st = Execute(root, args, out, err);
  auto slurp = [](std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
  };
  return {st.ok(), slurp(out), slurp(err), st.ok() ? "" : st.error().message()};
}

TEST(ExecuteTest, FlagsHelpAndErrors) {
  auto root = NewRootCommand();
  Invocation seen;
  // Points into the tree that root owns, so it is valid only as long as root lives.
  Command* status = nullptr;
  for (const auto& gpu : root->children()) {
    if (gpu->Name() != "gpu") continue;
    for (const auto& child : gpu->children()) {
      if (child->Name() == "status") status = child.get();
    }
  }
  ASSERT_NE(status, nullptr);
  // Copying the invocation keeps the parsed flags and arguments for the checks made after Execute
  // has returned.
  status->action = [&](const Invocation& inv) {
    seen = inv;
    return base::OkStatus();
  };

  // "-vy" is two boolean flags in one word, and flags are accepted both before and after the
  // command's name.
  Executed ok = RunTree(*root, {"-vy", "gpu", "status", "--directory=/w", "extra"});
  ASSERT_TRUE(ok.ok) << ok.err;
  EXPECT_TRUE(seen.Bool("verbose"));
  EXPECT_TRUE(seen.Bool("yes"));
  EXPECT_EQ(seen.Text("directory"), "/w");
  EXPECT_EQ(seen.args, std::vector<std::string>{"extra"});
  // This is the same tree as in the run above, so it also shows that "/w" and "yes" do not carry
  // over from one run to the next.
  Executed defaults = RunTree(*root, {"gpu", "status"});
  ASSERT_TRUE(defaults.ok);
  EXPECT_EQ(seen.Text("directory"), ".");
  EXPECT_FALSE(seen.Bool("yes"));

  Executed help = RunTree(*root, {"gpu", "status", "-h"});
  EXPECT_TRUE(help.ok);
  EXPECT_TRUE(help.out.starts_with("Show the current GPU session with live data from RunPod: pod ID, tier, GPU type,\n"))
      << help.out;
  EXPECT_NE(help.out.find("\"running\").\n\nUsage:\n  rezaza gpu status [flags]\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Global Flags:\n  -d, --directory string   target directory (default \".\")\n"),
            std::string::npos)
      << help.out;
  EXPECT_EQ(help.err, "");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Twenty nines exceed the signed 64-bit limit of about 9.2 * 10^18, so that case is a range
  // error and not a syntax error. In the last case flags are still read after the first word, so
  // "-la" is refused unless "--" comes before it.
  for (const auto& [args, message] : {
           Case{{"cert", "-la"}, "unknown shorthand flag: 'l' in -la"},
           Case{{"cert", "--nope"}, "unknown flag: --nope"},
           Case{{"gpu", "status", "--directory"}, "flag needs an argument: --directory"},
           Case{{"gpu", "status", "-d"}, "flag needs an argument: 'd' in -d"},
           Case{{"gpu", "status", "--yes=maybe"},
                "invalid argument \"maybe\" for \"--yes\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
           Case{{"gpu", "run"}, "requires at least 1 arg(s), only received 0"},
           Case{{"gpu", "launch", "--volume", "abc"},
                "invalid argument \"abc\" for \"--volume\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
           Case{{"gpu", "--disk=99999999999999999999"},
                "invalid argument \"99999999999999999999\" for \"--disk\" flag: strconv.ParseInt: parsing "
                "\"99999999999999999999\": value out of range"},
           Case{{"gpu", "run", "ls", "-la"}, "unknown shorthand flag: 'l' in -la"},
       }) {
    Executed e = RunTree(*root, args);
    EXPECT_FALSE(e.ok) << message;
    EXPECT_EQ(e.message, message);
    // A failure goes to the error stream, message first and usage after it, and standard output
    // stays empty.
    EXPECT_TRUE(e.err.starts_with("Error: " + message + "\nUsage:\n")) << e.err;
    EXPECT_EQ(e.out, "") << message;
  }
}

TEST(HelpTest, GpuListsItsChildrenAlphabetically) {
  const auto root = NewRootCommand();
  std::vector<std::string> registered;
  const Command* gpu = nullptr;
  for (const auto& c : root->children()) {
    if (c->Name() == "gpu") gpu = c.get();
  }
  ASSERT_NE(gpu, nullptr);
  // Children keep the order in which they were added; only the listing in the usage text is
  // sorted.
  for (const auto& c : gpu->children()) registered.emplace_back(c->Name());
  EXPECT_EQ(registered, (std::vector<std::string>{"launch", "templates", "status", "shell", "run", "push", "pull",
                                                  "stop", "resume", "kill"}));
  const std::string usage = gpu->UsageText();
  std::size_t last = 0;
  for (const char* name : {"kill", "launch", "pull", "push", "resume", "run", "shell", "status", "stop", "templates"}) {
    // The line break, the indent and the trailing blank match an entry of the list, not the same
    // word inside a sentence. Each position must lie past the one before, which proves the order.
    const std::size_t at = usage.find(std::string("\n  ") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

TEST(HelpTest, GpuTextsCarryTheTiersAndTheProviderPages) {
  // Made-up pages show that the help texts take them from these options and not from fixed
  // strings.
  const auto root = NewRootCommand({.keys_url = "https://keys.example/k", .templates_url = "https://tpl.example/t"});
  const Command* gpu = nullptr;
  for (const auto& c : root->children()) {
    if (c->Name() == "gpu") gpu = c.get();
  }
  ASSERT_NE(gpu, nullptr);
  const std::string help = gpu->HelpText();
  EXPECT_NE(help.find("Get an API key at https://keys.example/k\n"), std::string::npos) << help;
  EXPECT_NE(help.find("TIERS:\n"
                      "  starter  RTX 4090 24GB    ~$0.39/hr   Small models (<3B params)\n"
                      "  pro      A100 80GB        ~$1.64/hr   Medium models (3-13B)\n"
                      "  beast    H100 80GB        ~$3.49/hr   Large models (13B+)\n"
                      "  A sold-out tier falls back to the next one up: starter → pro → beast\n"),
            std::string::npos)
      << help;
  for (const auto& c : gpu->children()) {
    if (c->Name() == "templates") {
      EXPECT_NE(c->HelpText().find("https://tpl.example/t"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace rezaza::cli
