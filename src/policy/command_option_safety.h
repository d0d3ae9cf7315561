// Which options make a command run other code, load other configuration or write
// arbitrary files, and the fixed name lists of the permission policy: the command runners
// no Bash prefix may start with and the tools of the program's own tool server that no
// rule may allow. A Bash always-allow rule never covers a command for which
// `commandRunsCodeViaOptions` gives a reason.
//
// Internal to the agent layer and its tests. The tables are constants; every function is
// pure and safe from any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace rezaza::server::agents::internal {

using CommandWords = std::span<const std::string>;

// A checker: the words after the command name to a reason text (empty: nothing found).
using codeExecOptionCheck = std::string (*)(CommandWords args);

// The agent CLI's name prefix for tools of the program's own tool server.
inline constexpr std::string_view kOwnToolServerName = "mcp__rezaza-tools";
inline constexpr std::string_view kOwnToolPrefix = "mcp__rezaza-tools__";

// Commands that run other commands; a Bash prefix whose first word has one of these base
// names would allow any command. After the first 26, the shell's own words that run
// command text given to them: "coproc cmd", "trap 'cmd' EXIT" (run as the shell exits),
// "let" and "compgen -W" (whose arithmetic and words expand "$(cmd)"), "enable -f" (loads
// a shared library). Then the system's wrappers that run the command in their arguments
// with another root, session, lock, scheduling, namespace, personality or tracer.
inline constexpr std::array<std::string_view, 49> commandRunners = {
    "sh",     "bash",    "zsh",  "dash",  "ksh",  "fish",   "csh",     "tcsh",   "eval",
    "exec",   "source",  ".",    "command", "builtin", "sudo", "su",   "doas",   "env",
    "xargs",  "nohup",   "time", "timeout", "nice",  "watch", "stdbuf", "caffeinate",
    "coproc", "trap",    "let",  "compgen", "enable",
    "chroot", "setsid",  "flock", "taskset", "ionice", "chrt", "script", "runuser", "unshare",
    "nsenter", "setpriv", "prlimit", "setarch", "busybox", "strace", "ltrace", "fakeroot",
    "parallel"};

// Tools of the own tool server that no rule or settings permission may allow.
inline constexpr std::array<std::string_view, 11> neverAutoApproveOwnTools = {
    "Bash",     "Write",           "Edit",       "MultiEdit",    "NotebookEdit",
    "gpu_run",  "gpu_push",        "runpod__ssh_exec", "deploy_app", "invoke_skill",
    "create_skill_from_handover"};

// Git subcommands refused outright.
inline constexpr std::array<std::string_view, 17> dangerousGitSubcommands = {
    "filter-branch", "filter-repo",   "instaweb",    "send-email",     "daemon",
    "shell",         "upload-pack",   "receive-pack", "upload-archive", "remote-ext",
    "remote-fd",     "web--browse",   "credential",  "credential-store", "credential-cache",
    "difftool",      "mergetool"};

// Git options before the subcommand that change which configuration, repository or
// programs git uses. "--bare" makes the working folder itself the repository, so a
// "config" file written there (outside any ".git") is read, aliases and all.
inline constexpr std::array<std::string_view, 7> gitGlobalConfigOptions = {
    "--config-env", "--exec-path", "--git-dir", "--work-tree", "--super-prefix", "--config",
    "--bare"};

// Git options before the subcommand whose next word is their value. Missing one here would
// take its value for the subcommand and leave the real one unchecked
// ("git --shallow-file x config core.pager y").
inline constexpr std::array<std::string_view, 4> gitValueOptions = {
    "--namespace", "--list-cmds", "--shallow-file", "--attr-source"};

// Git options after the subcommand that run another program, load configuration or write
// arbitrary files.
inline constexpr std::array<std::string_view, 12> gitRunOptions = {
    "--config",   "--config-env", "--upload-pack", "--receive-pack", "--exec",
    "--ext-diff", "--textconv",   "--template",    "--extcmd",       "--open-files-in-pager",
    "--output",   "--output-directory"};

// The reason `words` (the command name first) would run other code through its options,
// or "" when none is found or the command has no checker. The checker is chosen by the
// base name of the first word, so "/usr/bin/git" is checked as git, from
// `codeExecOptionCheckers` and then `otherCodeExecOptionCheckers`.
std::string commandRunsCodeViaOptions(CommandWords words);

// The last path element of `word`, trailing slashes ignored ("./" gives ".").
std::string_view commandBaseName(std::string_view word);

// `word` is at least two characters, begins with "-" but not "--", and holds `letter`
// somewhere after the dash (attached values count: "-C/tmp/Foo" holds F).
bool shortOption(std::string_view word, char letter);

// `word` is a shell variable assignment such as "CC=gcc" or "PATH+=:/x": a name of ASCII
// letters, digits and "_" that does not begin with a digit, then "=" or "+=".
bool isEnvAssignment(std::string_view word);

// `tool` is the whole own tool server, its wildcard, or one of `neverAutoApproveOwnTools`
// on it.
bool isProtectedOwnTool(std::string_view tool);

std::string gitCodeExecOption(CommandWords args);
std::string findCodeExecOption(CommandWords args);
std::string npmCodeExecOption(CommandWords args);
std::string npxCodeExecOption(CommandWords args);
std::string pnpmCodeExecOption(CommandWords args);
std::string yarnCodeExecOption(CommandWords args);
std::string tarCodeExecOption(CommandWords args);
std::string rsyncCodeExecOption(CommandWords args);
std::string sshCodeExecOption(CommandWords args);
std::string goCodeExecOption(CommandWords args);
std::string cargoCodeExecOption(CommandWords args);
std::string makeCodeExecOption(CommandWords args);
std::string sedCodeExecOption(CommandWords args);
std::string awkCodeExecOption(CommandWords args);
std::string justCodeExecOption(CommandWords args);
std::string osascriptCodeExecOption(CommandWords args);
std::string teeCodeExecOption(CommandWords args);

// Checkers for commands outside the option table.
// Shell builtins that take a variable name evaluate an array subscript in it, and the
// subscript may hold a command substitution: "printf -v 'a[$(id)]' x",
// "test -v 'a[$(id)]'", "read 'a[$(id)]'" and "declare 'a[$(id)]=1'" run id although
// every "$" is quoted.
std::string printfCodeExecOption(CommandWords args);
std::string testCodeExecOption(CommandWords args);
std::string readCodeExecOption(CommandWords args);
std::string declareCodeExecOption(CommandWords args);  // also for typeset
// Search and sort tools whose options run a program or write a file wherever asked:
// "rg --pre=sh x" runs sh on every file searched, "sort -o ~/.profile f" replaces it.
std::string rgCodeExecOption(CommandWords args);
std::string sortCodeExecOption(CommandWords args);

inline constexpr std::array<std::pair<std::string_view, codeExecOptionCheck>, 8>
    otherCodeExecOptionCheckers = {{
        {"printf", &printfCodeExecOption},
        {"test", &testCodeExecOption},
        {"read", &readCodeExecOption},
        {"declare", &declareCodeExecOption},
        {"typeset", &declareCodeExecOption},
        {"rg", &rgCodeExecOption},
        {"sort", &sortCodeExecOption},
        {"gsort", &sortCodeExecOption},
    }};

// How a sed reads its options. GNU sed takes "-i" with an optional attached suffix and
// "-l N"; BSD sed takes the suffix of "-i" and "-I" as the next word and "-l" without a
// value, so "sed -i p 'w file' f" hides a write from a GNU reading.
enum class SedDialect { kGnu, kBsd };
// The system's own sed reads options the BSD way (as on macOS); sed commands are then
// checked under both readings.
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
inline constexpr bool kSystemSedIsBsd = true;
#else
inline constexpr bool kSystemSedIsBsd = false;
#endif
// The sed checker for one reading.
std::string sedCodeExecOptionIn(CommandWords args, SedDialect dialect);

// The words after `git config` only read configuration.
bool gitConfigIsReadOnly(CommandWords args);
// The sed script runs no command and writes no file (an allow-list parser: anything it
// does not know is unsafe).
bool sedScriptIsSafe(std::string_view script);

// Base name to checker.
inline constexpr std::array<std::pair<std::string_view, codeExecOptionCheck>, 26>
    codeExecOptionCheckers = {{
        {"git", &gitCodeExecOption},     {"find", &findCodeExecOption},
        {"npm", &npmCodeExecOption},     {"npx", &npxCodeExecOption},
        {"pnpm", &pnpmCodeExecOption},   {"yarn", &yarnCodeExecOption},
        {"tar", &tarCodeExecOption},     {"gtar", &tarCodeExecOption},
        {"bsdtar", &tarCodeExecOption},  {"rsync", &rsyncCodeExecOption},
        {"ssh", &sshCodeExecOption},     {"scp", &sshCodeExecOption},
        {"sftp", &sshCodeExecOption},    {"go", &goCodeExecOption},
        {"cargo", &cargoCodeExecOption}, {"make", &makeCodeExecOption},
        {"gmake", &makeCodeExecOption},  {"sed", &sedCodeExecOption},
        {"gsed", &sedCodeExecOption},    {"awk", &awkCodeExecOption},
        {"gawk", &awkCodeExecOption},    {"mawk", &awkCodeExecOption},
        {"nawk", &awkCodeExecOption},    {"just", &justCodeExecOption},
        {"osascript", &osascriptCodeExecOption}, {"tee", &teeCodeExecOption},
    }};

// Word tests shared by the checkers.
bool isWordIn(std::span<const std::string_view> list, std::string_view word);
// The words before the first "--".
CommandWords wordsBeforeDashDash(CommandWords args);
// At least two characters, beginning with "-" but not "--": a group of short options.
bool isShortCluster(std::string_view w);
// Option-name tests shared by the checkers.
// `word` equals `option` or begins with `option` followed by "=".
bool namesOption(std::string_view word, std::string_view option);
// As namesOption, and also a shortened long option ("--to-comm" for "--to-command"):
// option parsers such as getopt_long, git's and npm's accept any unambiguous prefix.
// `exact_options` are real options that are themselves prefixes of `option` and thus no
// abbreviation of it ("--global" of "--globalconfig").
bool namesLongOption(std::string_view word, std::string_view option,
                     std::span<const std::string_view> exact_options = {});

}  // namespace rezaza::server::agents::internal
