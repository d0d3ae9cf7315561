/*
 * Pins a parser that splits one shell command line into its words, or returns no value when the
 * shell would do more than run one program with fixed arguments. The first table holds lines it
 * accepts, with the words left after quoting is undone. The second holds lines it must refuse as a
 * whole, not cut down to the part it understands.
 */
#include "policy/simple_command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rezaza::server::agents::internal {
namespace {

using ParsedWords = std::vector<std::string>;

TEST(SimpleCommandTest, ParsedWords) {
  struct Case {
    std::string_view line;
    ParsedWords words;
  };
  // Inside double quotes a backslash escapes a quote or another backslash, but "\n" stays as two
  // characters. Quoted and bare pieces that touch form one word, so a"b c"d gives "ab cd", and
  // empty quotes still make a word. Quoting part of "FOO=bar" stops it being an assignment, and
  // "#" inside a word starts no comment.
  for (const auto& [line, words] : std::initializer_list<Case>{
           {"echo 'a b'", {"echo", "a b"}},
           {R"(echo "a\"b")", {"echo", "a\"b"}},
           {R"(echo "a\nb")", {"echo", "a\\nb"}},
           {R"(echo "a\\b")", {"echo", "a\\b"}},
           {R"(echo a\ b)", {"echo", "a b"}},
           {R"(echo \$HOME)", {"echo", "$HOME"}},
           {"echo 'a\tb'", {"echo", "a\tb"}},
           {"echo \"a\tb\"", {"echo", "a\tb"}},
           {"echo 'it''s'", {"echo", "its"}},
           {R"(echo '$(id)')", {"echo", "$(id)"}},
           {"echo a#b", {"echo", "a#b"}},
           {R"(a"b c"d)", {"ab cd"}},
           {"echo ''", {"echo", ""}},
           {"echo '' \"\"", {"echo", "", ""}},
           {"  git \t status  ", {"git", "status"}},
           {R"(git "status")", {"git", "status"}},
           {R"("FOO=bar" git)", {"FOO=bar", "git"}},
           {R"(F\OO=bar git)", {"FOO=bar", "git"}},
           {"echo FOO=bar", {"echo", "FOO=bar"}},
           {"git log --format=%H ~/x !y ]", {"git", "log", "--format=%H", "~/x", "!y", "]"}},
           {"echo 'a*b?[c]'", {"echo", "a*b?[c]"}},
           {"echo h\xC3\xA9", {"echo", "h\xC3\xA9"}},
           {"echo \xFF", {"echo", "\xEF\xBF\xBD"}},  // an invalid byte reads as U+FFFD
           {"ls ~ ~/x ~root/y a~+ HEAD~1 x=~/y", {"ls", "~", "~/x", "~root/y", "a~+", "HEAD~1", "x=~/y"}},
           {"echo '~+' \\~-", {"echo", "~+", "~-"}},
       }) {
    const auto got = parseSimpleCommand(line);
    // This has to stop the test, since the next line reads the value.
    ASSERT_TRUE(got.has_value()) << line;
    EXPECT_EQ(*got, words) << line;
  }
}

TEST(SimpleCommandTest, Refusals) {
  // Some refusals are stricter than the shell: a line break is refused even inside quotes, and
  // "\$" within double quotes is refused though the bare form is accepted above. An assignment
  // before the command is refused, while the same text as an argument passes. "~+", "~-" and "~0"
  // are refused at the start of a word and after "=" or ":", yet "a~+" and "HEAD~1" are ordinary
  // words.
  for (std::string_view line : {
           R"(echo "$HOME")",
           "echo $HOME",
           "echo $(id)",
           "echo `id`",
           R"(echo "`id`")",
           R"(echo "a\$b")",
           "ls > out",
           "cat < in",
           "cat <(x)",
           "a && b",
           "a & b",
           "a || b",
           "a | b",
           "a; b",
           "(a)",
           "echo {a,b}",
           "echo }",
           "a\nb",
           "a\rb",
           "echo 'a\nb'",
           "echo \"a\nb\"",
           "echo \x7F",
           "echo \xC2\x85",  // U+0085, a C1 control
           "echo #x",
           "#x",
           "echo 'open",
           "echo \"open",
           R"(echo "a\)",
           "echo a\\",
           "echo \\\n",
           "echo \\\t",
           "",
           "   ",
           "FOO=bar git",
           R"(FOO="a b" git)",
           "FOO='a b' git",
           "FOO= git",
           "FOO+=1 git",
           // Unquoted wildcards would expand into file names nobody checked.
           "ls *",
           "ls *.ts",
           "ls a?",
           "ls [ab]",
           "tar -cf a.tar *",
           // The working folder (or its stack), whose name the agent may have chosen.
           "sed ~+ f",
           "sed -n ~- f",
           "awk ~0 f",
           "echo x=~+1",
           "echo a:~-",
       }) {
    EXPECT_FALSE(parseSimpleCommand(line).has_value()) << line;
  }
}

}  // namespace
}  // namespace rezaza::server::agents::internal
