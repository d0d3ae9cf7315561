#include "policy/command_option_safety.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "policy/simple_command.h"

namespace rezaza::server::agents::internal {
namespace {

struct OptionReasonCase {
  std::string_view line;
  std::string_view reason;  // "" when the command runs no other code
};

// Checks each command line (written as a shell line, parsed as the matcher parses it).
void expectOptionReasons(std::initializer_list<OptionReasonCase> cases) {
  for (const OptionReasonCase& c : cases) {
    const auto words = parseSimpleCommand(c.line);
    ASSERT_TRUE(words.has_value()) << "does not parse: " << c.line;
    EXPECT_EQ(commandRunsCodeViaOptions(*words), c.reason) << c.line;
  }
}

TEST(CommandOptionSafetyTest, Git) {
  constexpr std::string_view kC = "git -c sets config that can run commands (core.pager, alias.*, core.sshCommand, ...)";
  constexpr std::string_view kRebase = "git rebase --exec / -i runs commands";
  constexpr std::string_view kConfigWrite = "git config writes config that can run commands";
  expectOptionReasons({
      {"git status", ""},
      {"git log --oneline", ""},
      {"git diff HEAD~1", ""},
      {"git --namespace foo log", ""},
      {"git --namespace -c log", ""},  // -c is the namespace, skipped
      {"git log -- --output=x", ""},  // a pathspec after "--"
      {"git diff --text", ""},
      {"git pull -Xours origin", ""},
      {"git", ""},
      {"git -C /x status", "git -C runs in another repository, with its own config and hooks"},
      {"git -c core.pager=less log", kC},
      {"/usr/local/bin/git -c x log", kC},
      {"git --git-dir=/x log", "git --git-dir changes which config, repository or programs git uses"},
      {"git --work-tree /x status", "git --work-tree changes which config, repository or programs git uses"},
      {"git --exec-path", "git --exec-path changes which config, repository or programs git uses"},
      {"git send-email x", "git send-email runs other programs"},
      {"git difftool", "git difftool runs other programs"},
      {"git diff --ext-diff", "git --ext-diff runs another program, loads config or writes arbitrary files"},
      {"git log --output=/tmp/x", "git --output runs another program, loads config or writes arbitrary files"},
      {"git log --textconv -p", "git --textconv runs another program, loads config or writes arbitrary files"},
      {"git rebase --exec make main", "git --exec runs another program, loads config or writes arbitrary files"},
      {"git grep -Oless foo", "git grep -O opens files with an arbitrary program"},
      {"git log -Oorder", ""},
      {"git commit -c HEAD", "git commit -c can set config (clone) that runs commands"},
      {"git clone -c core.hooksPath=x url", "git clone -c can set config (clone) that runs commands"},
      {"git fetch -u x origin", "git fetch -u names the program to run on the remote side"},
      {"git ls-remote origin -- -uprog", "git ls-remote -u names the program to run on the remote side"},
      {"git rebase -i HEAD~3", kRebase},
      {"git rebase --interactive HEAD~3", kRebase},
      {"git rebase -xmake main", kRebase},
      {"git bisect run make", "git bisect run runs a command"},
      {"git bisect start", ""},
      {"git submodule foreach ls", "git submodule foreach runs a command"},
      {"git submodule update", ""},
      {"git config user.name", kConfigWrite},
      {"git config set user.name x", kConfigWrite},
      {"git config get --file x user.name", kConfigWrite},
      {"git config --get user.name --file=x", kConfigWrite},
      {"git config --get user.name", ""},
      {"git config get user.name", ""},
      {"git config --list", ""},
      {"git config --get-regexp alias --add x", kConfigWrite},
      // Global options whose value is the next word hide the real subcommand.
      {"git --shallow-file x config core.fsmonitor evil", kConfigWrite},
      {"git --attr-source HEAD rebase -i HEAD~3", kRebase},
      {"git --shallow-file x status", ""},
      // The working folder as the repository: its own "config" file, outside ".git".
      {"git --bare zz", "git --bare changes which config, repository or programs git uses"},
      {"git grep -nOsh foo", "git grep -O opens files with an arbitrary program"},
      {"git grep -iO foo", "git grep -O opens files with an arbitrary program"},
      {"git grep -e-O foo", ""},  // the pattern "-O"
      {"git archive -o /home/u/.profile HEAD", "git archive -o writes arbitrary files"},
      {"git archive -vo/tmp/x HEAD", "git archive -o writes arbitrary files"},
      {"git format-patch -o /tmp/x HEAD~1", "git format-patch -o writes arbitrary files"},
      {"git format-patch --output-directory=/tmp/x HEAD~1",
       "git --output-directory runs another program, loads config or writes arbitrary files"},
      {"git checkout-index --prefix=/home/u/. -f bashrc", "git checkout-index --prefix writes arbitrary files"},
      {"git archive --prefix=src/ HEAD", ""},
      {"git diff --output-indicator-new=+", ""},
  });
}

// Shortened long options and grouped short options are read by git's option parser just
// like the full forms.
TEST(CommandOptionSafetyTest, GitAbbreviationsAndGroupedOptions) {
  expectOptionReasons({
      {"git clone --upl=evil src dst", "git --upload-pack runs another program, loads config or writes arbitrary files"},
      {"git clone --templ=/tmp/t url", "git --template runs another program, loads config or writes arbitrary files"},
      {"git clone -qu evil src dst", "git clone -u names the program to run on the remote side"},
      {"git clone -qc core.sshCommand=x url", "git clone -c can set config (clone) that runs commands"},
      {"git clone -bmain-u url", ""},  // "main-u" is the value of -b
      {"git rebase -ki HEAD~2", "git rebase --exec / -i runs commands"},
      {"git rebase --inter HEAD~2", "git rebase --exec / -i runs commands"},
      {"git rebase -Xignore main", ""},
  });
}

TEST(CommandOptionSafetyTest, GitConfigIsReadOnly) {
  struct Case {
    std::vector<std::string> args;
    bool read_only;
  };
  for (const auto& [args, read_only] : std::initializer_list<Case>{
           {{"--get", "user.name"}, true},
           {{"-l"}, true},
           {{"--get-colorbool", "color.ui"}, true},
           {{"list"}, true},
           {{"get", "--blob=HEAD:x", "a.b"}, false},
           {{"user.name"}, false},
           {{}, false},
           {{"--get", "a.b", "--unset"}, false},
           {{"--get", "a.b", "-e"}, false},
           {{"--remove-section", "x"}, false},
       }) {
    EXPECT_EQ(gitConfigIsReadOnly(args), read_only) << ::testing::PrintToString(args);
  }
}

TEST(CommandOptionSafetyTest, Find) {
  expectOptionReasons({
      {"find . -name x -print", ""},
      {"find . -newer f -type d", ""},
      {"find . -delete", "find -delete removes files"},
      {"find . -exec rm '{}' +", "find -exec runs a command"},
      {"find . -execdir x '{}' \\;", "find -execdir runs a command"},
      {"find . -ok rm '{}' \\;", "find -ok runs a command"},
      {"find . -okdir x", "find -okdir runs a command"},
      {"find -- . -exec x", "find -exec runs a command"},  // "--" does not stop find's scan
      {"find . -fprint out", "find -fprint writes to a file"},
      {"find . -fprintf out %p", "find -fprintf writes to a file"},
      {"find . -fls out", "find -fls writes to a file"},
      {"find . -name -execute", ""},
  });
}

TEST(CommandOptionSafetyTest, NodePackageManagers) {
  expectOptionReasons({
      {"npm test", ""},
      {"npm run build", ""},
      {"npm install --global foo", ""},
      {"npm --ca=x install", ""},
      {"npm test -- -c", ""},
      {"npm exec foo", "npm exec runs a command"},
      {"npm x foo", "npm x runs a command"},
      {"npm --loglevel=info explore foo", "npm explore runs a command"},
      {"npm -c ls", "npm -c runs a command"},
      {"npm --userconfig=/tmp/x ci", "npm --userconfig=/tmp/x runs or loads other code"},
      {"npm --userc=/tmp/x ci", "npm --userc=/tmp/x runs or loads other code"},
      {"npm --node-options=--require=x test", "npm --node-options=--require=x runs or loads other code"},
      {"npm install --globalconfig /tmp/rc", "npm --globalconfig runs or loads other code"},
      {"npx tsc", ""},
      {"npx eslint -c cfg .", ""},  // options after the package belong to it
      {"npx -p cowsay cowsay", "npx -p runs another command or package"},
      {"npx -c ls", "npx -c runs another command or package"},
      {"npx --package=foo bar", "npx --package=foo runs or loads other code"},
      {"npx --script-shell /bin/x y", "npx --script-shell runs or loads other code"},
      {"npx --yes cowsay", "npx --yes installs and runs a package"},
      {"npx -y cowsay", "npx -y installs and runs a package"},
      {"npx --yes=true cowsay", "npx --yes=true installs and runs a package"},
      {"npx eslint --yes", ""},  // after the package: its own option
      {"pnpm test", ""},
      {"pnpm dlx foo", "pnpm dlx runs a command"},
      {"pnpm --silent exec foo", "pnpm exec runs a command"},
      {"pnpm x foo", "pnpm x runs a command"},
      {"pnpm --config=x install", "pnpm --config=x loads other config or code"},
      {"pnpm install --config.foo=bar", "pnpm --config.* sets config that can run code"},
      {"pnpm run build -- --config.x=y", "pnpm --config.* sets config that can run code"},
      {"yarn build", ""},
      {"yarn dlx x", "yarn dlx runs a command"},
      {"yarn exec x", "yarn exec runs a command"},
      {"yarn node x.js", "yarn node runs a command"},
      // An option's value hides the subcommand from a reading that takes the first word.
      {"npm --loglevel info exec foo", "npm exec runs a command"},
      {"pnpm --filter app dlx foo", "pnpm dlx runs a command"},
      {"npm --silent run build", ""},
      {"npm run exec", ""},
      // Initializers are packages run like "npm exec create-vite".
      {"npm init vite", "npm init runs a command"},
      {"npm create vite@latest app", "npm create runs a command"},
      {"npm init -y", ""},
      {"pnpm create vite", "pnpm create runs a command"},
      {"yarn create vite", "yarn create runs a command"},
      // Stored config that later runs code (script-shell, yarnPath).
      {"npm config set script-shell /tmp/x", "npm config writes config that can run code"},
      {"npm c edit", "npm c writes config that can run code"},
      {"npm set script-shell /tmp/x", "npm set writes config that can run code"},
      {"npm config get registry", ""},
      {"npm config list", ""},
      {"pnpm config set script-shell x", "pnpm config writes config that can run code"},
      {"yarn config set yarnPath ./x.js", "yarn config writes config that can run code"},
      {"yarn config get yarnPath", ""},
      // Another folder's package.json, whose scripts nobody looked at.
      {"npm test --prefix /tmp/x", "npm --prefix runs another project's scripts"},
      {"npm run build --pref=/tmp/x", "npm --pref=/tmp/x runs another project's scripts"},
      {"npm -C /tmp/x test", "npm -C runs another project's scripts"},
      {"pnpm -C /tmp/x test", "pnpm -C runs another project's scripts"},
      {"pnpm --dir=/tmp/x build", "pnpm --dir=/tmp/x runs another project's scripts"},
      {"yarn --cwd /tmp/x build", "yarn --cwd runs another project's scripts"},
      {"npm test --prefer-offline", ""},
  });
}

TEST(CommandOptionSafetyTest, Tar) {
  expectOptionReasons({
      {"tar -xzf a.tgz", ""},
      {"tar -cf a.tar -C /tmp/Foo .", ""},
      {"tar --checkpoint=10 -cf a.tar .", ""},
      {"tar -cf a.tar -- --to-command=x", ""},
      {"tar -xIzstd -f a", "tar -I / -F runs a program"},
      {"tar -cf a.tar -C/tmp/Foo .", "tar -I / -F runs a program"},
      {"tar xIf a", "tar I / F runs a program"},
      {"gtar cFf a .", "tar I / F runs a program"},
      {"tar --use-compress-program=x -cf a .", "tar --use-compress-program=x runs a command"},
      {"bsdtar -xf a.tar --to-command sh", "tar --to-command runs a command"},
      {"tar -xf a.tar --to-comm=sh", "tar --to-comm=sh runs a command"},
      {"tar --checkpoint-a=exec=sh -cf a .", "tar --checkpoint-a=exec=sh runs a command"},
      {"tar --index-file=x -tvf a", "tar --index-file=x runs a command"},
  });
}

TEST(CommandOptionSafetyTest, RsyncAndSsh) {
  expectOptionReasons({
      {"rsync -av src/ dst/", ""},
      {"rsync -av -- -e dst/", ""},
      {"rsync -e ssh a b:", "rsync -e runs a remote shell program"},
      {"rsync -avze 'ssh -p 2' a b:", "rsync -e runs a remote shell program"},
      {"rsync --rsh=ssh a b:", "rsync --rsh=ssh runs a program or reads other config"},
      {"rsync --rsync-path 'sudo rsync' a b:", "rsync --rsync-path runs a program or reads other config"},
      {"rsync --read-batch=x a", "rsync --read-batch=x runs a program or reads other config"},
      {"ssh -p 22 host uptime", ""},
      {"ssh host -- -o x", ""},
      {"ssh -oProxyCommand=x host", "ssh -o can run another program or load other config"},
      {"ssh -vF cfg host", "ssh -F can run another program or load other config"},
      {"scp -F cfg a b:", "ssh -F can run another program or load other config"},
      {"sftp -S prog host", "ssh -S can run another program or load other config"},
      {"sftp -D /bin/x host", "ssh -D can run another program or load other config"},
      {"ssh -I ./x.so host", "ssh -I can run another program or load other config"},
  });
}

TEST(CommandOptionSafetyTest, GoCargoMake) {
  expectOptionReasons({
      {"go test ./...", ""},
      {"go test ./... -- -exec", ""},
      {"go run main.go", "go run builds and runs other code"},
      {"go run -race .", "go run builds and runs other code"},
      {"go vet ./...", ""},
      {"just build", ""},
      {"just --list", ""},
      {"just build --shell x", ""},  // after the recipe: its argument
      {"just --shell python3 build", "just --shell runs another program or other recipes"},
      {"just --shell=python3 build", "just --shell=python3 runs another program or other recipes"},
      {"just --shell-arg -c build", "just --shell-arg runs another program or other recipes"},
      {"just --command id", "just --command runs another program or other recipes"},
      {"just -c id", "just -c runs another program or other recipes"},
      {"just -f /tmp/other build", "just -f runs another program or other recipes"},
      {"just --justfile=/tmp/j build", "just --justfile=/tmp/j runs another program or other recipes"},
      {"osascript notify.scpt", ""},
      {"osascript -e 'do shell script \"id\"'", "osascript -e runs the script text it is given"},
      {"osascript -l JavaScript -e x", "osascript -e runs the script text it is given"},
      {"tee", ""},
      {"tee -a /dev/null", ""},
      {"tee /home/u/.bashrc", "tee writes to the file /home/u/.bashrc"},
      {"tee -a /home/u/.profile", "tee writes to the file /home/u/.profile"},
      {"tee -- -a", "tee writes to the file -a"},
      {"go test -exec=x ./...", "go -exec=x runs another program or reads other files"},
      {"go build -toolexec x", "go -toolexec runs another program or reads other files"},
      {"go build --overlay=o.json", "go --overlay=o.json runs another program or reads other files"},
      {"go build -modfile=alt.mod", "go -modfile=alt.mod runs another program or reads other files"},
      {"go vet -vettool=/tmp/x ./...", "go -vettool=/tmp/x runs another program or reads other files"},
      {"go build '-ldflags=-linkmode=external -extld=./x'", "go -ldflags=-linkmode=external -extld=./x runs another program or reads other files"},
      {"go build -ldflags '-extld ./x' .", "go -ldflags runs another program or reads other files"},
      {"go build -ldflags='-s -w' .", ""},
      {"go env -w GOFLAGS=-toolexec=x", "go env -w writes config that can run programs"},
      {"go env -u GOFLAGS", ""},
      {"go env GOPATH", ""},
      {"cargo build", ""},
      {"cargo --config 'target.x.runner=\"sh\"' run", "cargo --config changes config (e.g. a runner) that runs programs"},
      {"cargo -Z unstable-options build", "cargo -Z changes config (e.g. a runner) that runs programs"},
      {"cargo -Zbuild-std build", "cargo -Z changes how cargo runs"},
      {"cargo run -- -Zx", "cargo -Z changes how cargo runs"},
      {"cargo build --manifest-path /tmp/x/Cargo.toml", "cargo --manifest-path runs another project's scripts"},
      {"go -C /tmp/x test ./...", "go -C runs another project's scripts"},
      {"make test", ""},
      {"make -j4 all", ""},
      {"make --jobs=4 all", ""},
      {"make -C sub", "make -C runs other recipes"},
      {"make -j4 -f other.mk", "make -f runs other recipes"},
      {"make -kE 'x:=1'", "make -E runs other recipes"},
      {"gmake -I inc", "make -I runs other recipes"},
      {"make --eval=x", "make --eval=x runs other recipes"},
      {"make --ev=x", "make --ev=x runs other recipes"},
      {"make --makefile other.mk", "make --makefile runs other recipes"},
      {"make CC=gcc", "make VAR=value can replace the commands a recipe runs (SHELL, CC, ...)"},
      {"make test CFLAGS+=-g", "make VAR=value can replace the commands a recipe runs (SHELL, CC, ...)"},
      {"make 'X!=touch pwned'", "make VAR=value can replace the commands a recipe runs (SHELL, CC, ...)"},
      {"make -- SHELL=/tmp/x", "make VAR=value can replace the commands a recipe runs (SHELL, CC, ...)"},
      {"make -- -C", ""},  // after "--" a dash word is a target
  });
}

TEST(CommandOptionSafetyTest, Sed) {
  constexpr std::string_view kScript = "the sed script runs a command (e) or writes a file (w)";
  constexpr std::string_view kFile = "sed -f runs a script from a file";
  constexpr std::string_view kLine = "sed -l makes the script's position ambiguous";
  expectOptionReasons({
      {"sed -n '1,5p' f", ""},
      {"sed -i '' 's/a/b/g' f", ""},
      {"sed -i 's/a/b/g' f", ""},
      {"sed -i.bak -E 's/(a)/b/' f", ""},
      {"sed --in-place=.bak 's/a/b/' f", ""},
      {"sed 's/x/y/;p' f", ""},
      {"sed '/start/,/end/d' f", ""},
      {"sed -e p -e 's/a/b/' w", ""},  // "w" is a file here
      {"sed -nl5 p f", ""},
      {"sed -n 'b end; p; :end' f", ""},
      {"sed", ""},
      {"sed 's/a/b/e' f", kScript},
      {"sed -e 's/a/b/w out' f", kScript},
      {"sed --expression='s/a/b/w out' f", kScript},
      {"sed --expression 'w out' f", kScript},
      {"sed -e'1e ls' f", kScript},
      {"sed '1e ls' f", kScript},
      {"sed 'w out' f", kScript},
      {"sed -- 's/a/b/e' f", kScript},
      {"sed -f s.sed f", kFile},
      {"sed -nf s.sed f", kFile},
      {"sed --file=s.sed f", kFile},
      {"sed -l 5 p f", kLine},
  });
}

// Grouped short options, shortened long options and labels that end at a blank hide a
// script from a reading that only looks at whole words.
TEST(CommandOptionSafetyTest, SedHiddenScripts) {
  constexpr std::string_view kScript = "the sed script runs a command (e) or writes a file (w)";
  expectOptionReasons({
      {"sed -e p -ne '1e id' f", kScript},
      {"sed -nes/a/b/e f", kScript},
      {"sed -nl 5 '1e id' f", "sed -l makes the script's position ambiguous"},
      {"sed --line-length 5 '1e id' f", "sed -l makes the script's position ambiguous"},
      {"sed --line-length=5 p f", ""},
      {"sed --expr='1e id' p", kScript},
      {"sed --expr '1e id' p", kScript},
      {"sed --fi=s.sed f", "sed -f runs a script from a file"},
      {"sed ':a e id' f", kScript},
      {"sed 'tx e id' f", kScript},
      {"sed 'v 4.2 e id' f", kScript},
      {"sed 's/[/]/;s#/w out#y#' f", kScript},
      {"sed -n '/[/b]/w out' f", kScript},
  });
}

// BSD sed (macOS) takes the suffix of -i as the next word; a command is checked under that
// reading too where the system sed is a BSD one.
TEST(CommandOptionSafetyTest, SedBsdReading) {
  constexpr std::string_view kScript = "the sed script runs a command (e) or writes a file (w)";
  struct Case {
    std::vector<std::string> args;
    std::string_view gnu, bsd;
  };
  for (const auto& [args, gnu, bsd] : std::initializer_list<Case>{
           {{"-i", "p", "w out", "f"}, "", kScript},
           {{"-ni", "p", "w out", "f"}, "", kScript},
           {{"-I", "p", "w out", "f"}, "", kScript},
           {{"-i", "", "s/a/b/", "f"}, "", ""},
           {{"-i", "-e", "s/a/b/", "f"}, "", ""},
           {{"-ln", "p", "f"}, "", ""},
       }) {
    EXPECT_EQ(sedCodeExecOptionIn(args, SedDialect::kGnu), gnu) << ::testing::PrintToString(args);
    EXPECT_EQ(sedCodeExecOptionIn(args, SedDialect::kBsd), bsd) << ::testing::PrintToString(args);
  }
}

TEST(CommandOptionSafetyTest, SedScriptIsSafe) {
  struct Case {
    std::string_view script;
    bool safe;
  };
  for (auto [script, safe] : std::initializer_list<Case>{
           {"", true},
           {"p", true},
           {"1,5p", true},
           {"$!N;P;D", true},
           {"s/a/b/g", true},
           {"s/a\\/b/c/2", true},
           {"s|a|b|I", true},
           {"y/abc/xyz/", true},
           {"/x/I,+3d", true},
           {"\\%re%d", true},
           {"0~4{p;d}", true},
           {"1!G;h;$!d", true},
           {"a hello; w x", true},  // the text runs to the end of the line
           {"a\\\nline one\\\nline two", true},
           {"# w out\np", true},
           {"r /etc/hosts", true},
           {"q5", true},
           {"b end\n:end", true},
           {"e", false},
           {"1e ls", false},
           {"s/a/b/e", false},
           {"s/a/b/w out", false},
           {"s/a/b/gW out", false},
           {"s/a/b/;e", false},
           {"w out", false},
           {"W out", false},
           {"1{e ls\n}", false},
           {"a x\ne ls", false},
           {"s", false},
           {"s\\a\\b\\", false},
           {"s/a/b", false},
           {"/unterminated", false},
           {"\\", false},
           {"\\%re", false},
           {"k", false},
           {":a e ls", false},
           // A delimiter inside brackets does not end a regular expression: read as text,
           // the rest would hide a "w" or an "e".
           {"s/[0-9]/x/g", true},
           {"s/[]a]/x/", true},
           {"s/[[:alpha:]]*$//", true},
           {"/[[:space:]]/d", true},
           {"y/[/]/", true},  // "y" has no brackets
           {"s/a/[/", true},  // nor has a replacement
           {"s[a[b[", true},
           {"s/[\\/]/x/", true},
           {"s/[^/]*$//", true},
           {"s/[/]/;s#/w out#y#", false},
           {"/[/b]/w out", false},
           {"\\,[,]b,w out", false},
           {"s/[\\]/]/w out", false},  // the backslash is a member, "]" closes
           {"s/[]/]/;s#/w out#y#", false},  // "]" right after "[" is a member
           {"s/[[:alpha:]/]/;s#/w out#y#", false},
           {"s^[^a]^x^", false},
           {"s/[a/x/", false},
           {"s/[[:alpha/]/x/", false},
       }) {
    EXPECT_EQ(sedScriptIsSafe(script), safe) << script;
  }
}

TEST(CommandOptionSafetyTest, Awk) {
  constexpr std::string_view kProgram = "the awk program runs a command (system, |) or writes a file (>)";
  expectOptionReasons({
      {"awk '{print $1}' f", ""},
      {"awk -v n=1 -F, '{print n}' f", ""},
      {"awk -F: '{print $1}' /etc/passwd", ""},
      {"awk -v 'x=system' '{print x}' f", ""},  // an assignment value, not program text
      {"gawk --source='{print}' f", ""},
      {"awk", ""},
      {"awk '{system(\"ls\")}'", kProgram},
      {"awk '{print > \"out\"}'", kProgram},
      {"awk '{\"date\" | getline d}'", kProgram},
      {"mawk 'BEGIN { while ((getline l < \"f\") > 0) n++ }'", kProgram},
      {"awk -- '{system(\"x\")}' f", kProgram},
      {"nawk -e '{print | \"sh\"}' f", kProgram},
      {"awk --source='{system(\"x\")}'", kProgram},
      {"awk -f p.awk f", "awk -f loads a program or extension from a file"},
      {"awk -vf=1 '{print}'", "awk -vf=1 loads a program or extension from a file"},
      {"awk -E p.awk", "awk -E loads a program or extension from a file"},
      {"awk -i inc.awk '{print}'", "awk -i loads a program or extension from a file"},
      {"awk -lext '{print}'", "awk -lext loads a program or extension from a file"},
      {"awk --load=x '{print}'", "awk --load=x loads a program or extension from a file"},
      {"awk --file p.awk", "awk --file loads a program or extension from a file"},
      {"awk --include=x.awk '{print}'", "awk --include=x.awk loads a program or extension from a file"},
  });
}

// Ways to run code that a reading of whole words alone does not see.
TEST(CommandOptionSafetyTest, AwkHiddenPrograms) {
  constexpr std::string_view kProgram = "the awk program runs a command (system, |) or writes a file (>)";
  expectOptionReasons({
      {"awk -W exec p.awk", "awk -W loads a program or extension from a file"},
      {"mawk -Wexec p.awk", "awk -Wexec loads a program or extension from a file"},
      {"awk --exe=p.awk", "awk --exe=p.awk loads a program or extension from a file"},
      {"awk -e '{print}' -ne '{system(\"id\")}' f", kProgram},
      {"awk -nv x=1 '{system(\"id\")}' f", kProgram},
      {"awk --assign x=1 '{system(\"id\")}' f", kProgram},
      {"awk --so='BEGIN{system(\"x\")}'", kProgram},
      {"gawk '@include \"lib.awk\"'", kProgram},
      {"gawk 'BEGIN { f = \"sys\" \"tem\"; @f(\"id\") }'", kProgram},
      {"gawk -p/home/u/.bashrc 'BEGIN { \"id\" }'", "awk -p/home/u/.bashrc writes a file"},
      {"gawk -no/tmp/x '{print}'", "awk -no/tmp/x writes a file"},
      {"gawk --dump-variables=/tmp/x '{print}'", "awk --dump-variables=/tmp/x writes a file"},
      {"gawk --pretty=/tmp/x '{print}'", "awk --pretty=/tmp/x writes a file"},
      {"gawk -p '{print}' f", ""},  // the profile goes to awkprof.out here
      {"gawk --profile '{print}' f", ""},
  });
}

// Builtins that take a variable name evaluate its array subscript, command substitutions
// included, although the "$" was quoted.
TEST(CommandOptionSafetyTest, ShellBuiltins) {
  constexpr std::string_view kPrintf = "printf -v assigns to a variable whose subscript can run commands";
  expectOptionReasons({
      {"printf '%s\\n' x", ""},
      {"printf '[%s]' x", ""},
      {"printf -v x '%s' y", ""},
      {"printf -- -v 'a[1]'", ""},
      {"printf -v 'a[$(id)]' '%s' x", kPrintf},
      {"printf '-va[$(id)]' '%s' x", kPrintf},
      {"test -f 'a[1].txt'", ""},
      {"test -v HOME", ""},
      {"test -v 'a[$(id)]'", "test -v reads a variable whose subscript can run commands"},
      {"test -n x -a -R 'a[$(id)]'", "test -v reads a variable whose subscript can run commands"},
      {"read x", ""},
      {"read -r 'a[$(id)]'", "read assigns to a variable whose subscript can run commands"},
      {"declare -p x", ""},
      {"declare 'a[$(id)]=1'", "declare assigns to a variable whose subscript can run commands"},
      {"typeset 'a[$(id)]=1'", "declare assigns to a variable whose subscript can run commands"},
  });
}

TEST(CommandOptionSafetyTest, SearchAndSort) {
  expectOptionReasons({
      {"rg -n foo src", ""},
      {"rg --pre-glob '*.gz' foo", ""},
      {"rg foo -- --pre=sh", ""},
      {"rg --pre=sh foo", "rg --pre=sh runs a program on every file searched"},
      {"rg --pre sh foo", "rg --pre runs a program on every file searched"},
      {"sort -u f", ""},
      {"sort -t o -k2 f", ""},
      {"sort -to f", ""},
      {"sort -o /home/u/.profile f", "sort -o writes an arbitrary file"},
      {"sort -uo/tmp/x f", "sort -o writes an arbitrary file"},
      {"sort --out=/tmp/x f", "sort --out=/tmp/x writes an arbitrary file"},
      {"sort -S1 --compress-program=sh f", "sort --compress-program=sh runs a program"},
      {"sort --compress=sh f", "sort --compress=sh runs a program"},
  });
}

TEST(CommandOptionSafetyTest, LookupByBaseName) {
  expectOptionReasons({
      {"docker run x", ""},
      {"/usr/bin/find . -delete", "find -delete removes files"},
      {"./node_modules/.bin/npx -c x", "npx -c runs another command or package"},
  });
  EXPECT_EQ(commandRunsCodeViaOptions({}), "");
  EXPECT_EQ(codeExecOptionCheckers.size(), 26u);
}

TEST(CommandOptionSafetyTest, WordTests) {
  EXPECT_TRUE(shortOption("-C/tmp/Foo", 'F'));
  EXPECT_TRUE(shortOption("-xvf", 'f'));
  EXPECT_FALSE(shortOption("--file", 'f'));
  EXPECT_FALSE(shortOption("-", 'f'));
  EXPECT_FALSE(shortOption("f", 'f'));
  EXPECT_FALSE(shortOption("-x", '-'));

  struct Case {
    std::string_view word;
    bool assignment;
  };
  for (auto [word, assignment] : std::initializer_list<Case>{
           {"CC=gcc", true},
           {"_X1=", true},
           {"PATH+=:/x", true},
           {"=x", false},
           {"1X=y", false},
           {"A-B=c", false},
           {"+=x", false},
           {"X", false},
           {"--opt=x", false},
       }) {
    EXPECT_EQ(isEnvAssignment(word), assignment) << word;
  }

  EXPECT_EQ(commandBaseName("/usr/bin/git"), "git");
  EXPECT_EQ(commandBaseName("git/"), "git");
  EXPECT_EQ(commandBaseName("./"), ".");
  EXPECT_EQ(commandBaseName("/"), "/");

  EXPECT_TRUE(namesLongOption("--to-comm=sh", "--to-command"));
  EXPECT_TRUE(namesLongOption("--to-command", "--to-command"));
  EXPECT_FALSE(namesLongOption("--", "--to-command"));
  EXPECT_FALSE(namesLongOption("--to-commands", "--to-command"));
  EXPECT_FALSE(namesLongOption("-to", "--to-command"));
}

TEST(CommandOptionSafetyTest, OwnTools) {
  for (std::string_view tool : {"mcp__rezaza-tools", "mcp__rezaza-tools__*", "mcp__rezaza-tools__gpu_run",
                                "mcp__rezaza-tools__Bash", "mcp__rezaza-tools__create_skill_from_handover"}) {
    EXPECT_TRUE(isProtectedOwnTool(tool)) << tool;
  }
  for (std::string_view tool : {"mcp__rezaza-tools__list_sessions", "Bash", "mcp__other__Bash",
                                "mcp__rezaza-toolsX", "mcp__rezaza-tools__bash"}) {
    EXPECT_FALSE(isProtectedOwnTool(tool)) << tool;
  }
}

}  // namespace
}  // namespace rezaza::server::agents::internal
