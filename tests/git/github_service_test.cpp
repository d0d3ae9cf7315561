// GitHub search, trending and clone: a `gh` stand-in script on PATH that records its
// arguments, a loopback stand-in of the REST search, and real git cloning local bare
// repositories.
#include "git/github_service.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "git/git_runner.h"
#include "github_rest_standin.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::git::github {
namespace {

namespace fs = std::filesystem;
using fixtures::GitHubRESTStandIn;
using rezaza::testing::ScopedEnv;
using rezaza::testing::TempDir;

// The request for "rust" with every default filled in. The keys stand in alphabetical order, the
// order in which the encoder writes them.
constexpr std::string_view kDefaultTarget = "/search/repositories?order=desc&page=1&per_page=30&q=rust&sort=stars";
// The reason gh was not used goes between this head and the tail below, inside the parentheses.
constexpr std::string_view kNoticeHead = "ℹ️  gh CLI not available (";
constexpr std::string_view kNoticeTail =
    "), using REST API for public repo search. Install gh CLI for private repos: https://cli.github.com\n";

// The stream closes at the end of its statement, so the script is complete before chmod makes it
// executable.
void writeGHScript(const fs::path& dir, const std::string& body) {
  const fs::path p = dir / "gh";
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

// An unreadable or missing file reads as "", which is how a test sees that gh was never run.
std::string readText(const fs::path& p) {
  auto text = base::ReadFile(p.string());
  return text.ok() ? *text : "";
}

// A service against the REST stand-in, with PATH holding only `bin` (so `gh` is whatever
// the test puts there) and the notices collected.
class GitHubSearchTest : public ::testing::Test {
 protected:
  // With PATH cut down to one folder, the scripts can use only shell builtins or absolute paths
  // such as /usr/bin/head.
  GitHubSearchTest() : path_("PATH", bin_.str()) {}

  // Overrides the address and the printer in whatever options the caller passes and leaves the
  // rest alone. The printer captures the fixture, so the service must not outlive it.
  std::unique_ptr<Service> Make(ServiceOptions o = {}) {
    o.api_base_url = rest_.base_url();
    o.print = [this](std::string_view line) { notices_.emplace_back(line); };
    return std::make_unique<Service>(std::move(o));
  }
  // A gh that writes each argument on a line of its own to args.txt, then runs `then`.
  void GH(const std::string& then) {
    // The quoted "$@" keeps an argument with spaces whole. The file is truncated on each run, so
    // it holds the arguments of the last one. `then` is inserted as a value, so braces in its JSON
    // are not taken as format fields.
    writeGHScript(bin_.path(), fmt::format("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '{}'\n{}",
                                           (bin_.path() / "args.txt").string(), then));
  }
  std::string GHArgs() { return readText(bin_.path() / "args.txt"); }

  // Declared before path_ because members are initialised in this order, and path_ needs the
  // folder's name.
  TempDir bin_;
  ScopedEnv path_;
  GitHubRESTStandIn rest_;
  std::vector<std::string> notices_;
};

TEST_F(GitHubSearchTest, GHAnswersWithItsOwnLoginAndTheRESTSearchIsNotAsked) {
  GH("printf '%s' '" + GitHubRESTStandIn::SearchAnswer("from-gh", 3) + "'");
  auto service = Make();
  // The query is trimmed at both ends and its inner space becomes "+". A missing sort falls back
  // to "stars" and an empty order to "desc", as the recorded arguments show.
  RZ_ASSERT_OK_AND_ASSIGN(auto res, service->SearchGitHubRepositories("  rust cli\t", 2, 10, std::nullopt, ""));
  EXPECT_EQ(GHArgs(), "api\nsearch/repositories?order=desc&page=2&per_page=10&q=rust+cli&sort=stars\n");
  // The total comes from the answer itself and is independent of the two items on the page.
  EXPECT_EQ(res.TotalCount, 3);
  ASSERT_EQ(res.Items.size(), 2u);
  EXPECT_EQ(res.Items[0].Name, "from-gh");
  EXPECT_TRUE(rest_.Targets().empty());
  EXPECT_TRUE(notices_.empty());
}

TEST_F(GitHubSearchTest, AnyFailureOfGHPrintsTheNoticeAndTheRESTSearchAnswers) {
  struct Case {
    std::string name;
    std::string gh;  // empty: no gh on PATH
    std::string reason;
  };
  // Four ways to fail: gh can't be started, exits with an error, succeeds with text that isn't
  // JSON, or writes more than the cap. The notice must carry the exact reason, including the
  // newline that ends gh's error output. For the oversized output nothing is quoted.
  const std::vector<Case> cases = {
      {"absent", "", R"(gh CLI not available: exec: "gh": executable file not found in $PATH)"},
      {"not signed in", "echo 'gh: To get started with GitHub CLI, please run:  gh auth login' >&2; exit 4",
       "gh api search failed: exit status 4 (output: gh: To get started with GitHub CLI, please run:  gh auth "
       "login\n)"},
      {"not JSON", "echo 'HTTP 422: Validation Failed'",
       "failed to parse gh api output: invalid character 'H' looking for beginning of value"},
      {"50 MB of output", "exec /usr/bin/head -c 50000000 /dev/zero",
       fmt::format("gh api search failed: captured output exceeds {} bytes (output: )", kOutputMaxBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the script of the previous case, so that "absent" really finds none. Removing a file
    // that isn't there is no error.
    fs::remove(bin_.path() / "gh");
    if (!c.gh.empty()) GH(c.gh);
    notices_.clear();
    const std::size_t before = rest_.Targets().size();
    auto service = Make();
    RZ_ASSERT_OK_AND_ASSIGN(auto res, service->SearchGitHubRepositories("rust", 1, 30, std::nullopt, std::nullopt));
    EXPECT_EQ(res.TotalCount, 40);
    ASSERT_EQ(res.Items.size(), 2u);
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0], std::string(kNoticeHead) + c.reason + std::string(kNoticeTail));
    const auto targets = rest_.Targets();
    // Exactly one more request: the fallback asks once and does not repeat itself.
    ASSERT_EQ(targets.size(), before + 1);
    EXPECT_EQ(targets.back(), kDefaultTarget);
  }
  // No credentials and no proxy: the request came straight, with no Authorization.
  for (const auto& head : rest_.Heads()) EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
}

TEST_F(GitHubSearchTest, DecodesGitHubsAnswerAndMapsItForTheUI) {
  auto service = Make();
  RZ_ASSERT_OK_AND_ASSIGN(auto res, service->SearchGitHubRepositories("rust", 1, 30, "", ""));
  ASSERT_EQ(res.Items.size(), 2u);
  const SearchResult first = ToSearchResult(res.Items[0]);
  EXPECT_EQ(first.ID, 1296269);
  EXPECT_EQ(first.Name, "Hello-World");
  EXPECT_EQ(first.FullName, "octocat/Hello-World");
  EXPECT_EQ(first.Description, "This your first repo!");
  EXPECT_EQ(first.URL, "https://github.com/octocat/Hello-World");
  EXPECT_EQ(first.CloneURL, "https://github.com/octocat/Hello-World.git");
  EXPECT_EQ(first.Stars, 80);
  EXPECT_EQ(first.Language, "Rust");
  EXPECT_EQ(first.Topics, (std::vector<std::string>{"octocat", "api"}));
  EXPECT_EQ(first.Owner, "octocat");
  EXPECT_FALSE(first.IsPrivate);
  // Nulls leave the members empty.
  const SearchResult second = ToSearchResult(res.Items[1]);
  // The decoder has to accept null for a text field and turn it into an empty string instead of
  // failing the whole answer.
  EXPECT_EQ(second.Description, "");
  EXPECT_EQ(second.Language, "");
  EXPECT_TRUE(second.IsPrivate);
}

TEST_F(GitHubSearchTest, PageAndPageSizeOutOfRangeAreCorrected) {
  struct Case {
    int page, per_page;
    std::string_view want;
  };
  auto service = Make();
  // A page size outside 1 to 100 is replaced by the default of 30 and not clamped, so 101 gives 30
  // and not 100. The limits 1 and 100 themselves pass unchanged. A page below 1 becomes 1.
  for (const Case& c : {Case{1, 0, "page=1&per_page=30&"}, Case{1, 101, "page=1&per_page=30&"},
                        Case{-2, 100, "page=1&per_page=100&"}, Case{3, 1, "page=3&per_page=1&"}}) {
    RZ_ASSERT_OK(service->SearchGitHubRepositories("rust", c.page, c.per_page, "updated", "asc"));
    const std::string target = rest_.Targets().back();
    // Comparing the whole target also shows that the caller's own sort and order are passed on as
    // given.
    EXPECT_EQ(target, fmt::format("/search/repositories?order=asc&{}q=rust&sort=updated", c.want));
  }
}

TEST(GitHubSearchParamsTest, FormEncodesInKeyOrder) {
  struct Case {
    std::string_view query, sort, order;
    bool omit;
    std::string want;
  };
  // White space around the query is dropped and a space inside it becomes "+", so a literal plus
  // has to be written as %2B. The é is encoded byte by byte from its UTF-8 form, as %C3%A9. The
  // flag decides about empty values: when true, an empty sort or order is left out, and when
  // false, its key stays with nothing after the equals sign.
  const std::vector<Case> cases = {
      {" \tlanguage:go stars:>100 a&b=c/é+%\n", "stars", "desc", true,
       "order=desc&page=4&per_page=50&q=language%3Ago+stars%3A%3E100+a%26b%3Dc%2F%C3%A9%2B%25&sort=stars"},
      {"x", "", "", true, "page=4&per_page=50&q=x"},
      {"x", "", "", false, "order=&page=4&per_page=50&q=x&sort="},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeSearchParams(c.query, 4, 50, c.sort, c.order, c.omit), c.want) << c.query;

  // A 10 KB query is one encoded argument.
  const std::string big(10'000, 'a');
  // The length must not lead to truncation, and the text after the long run must still be there.
  const std::string encoded = EncodeSearchParams(big + " b", 1, 30, "stars", "desc", true);
  EXPECT_EQ(encoded, "order=desc&page=1&per_page=30&q=" + big + "+b&sort=stars");
}

TEST_F(GitHubSearchTest, ALongQueryReachesGHAsOneArgument) {
  // An empty result is a valid answer, so the search succeeds without falling back.
  GH("printf '%s' '{\"total_count\": 0, \"items\": []}'");
  auto service = Make();
  const std::string big(10'000, 'z');
  RZ_ASSERT_OK(service->SearchGitHubRepositories(big + " &", 1, 30, std::nullopt, std::nullopt));
  // Arguments are recorded one to a line, so exactly two lines show that the long query was not
  // split. The "&" arrives as %26 and can't start a new parameter.
  EXPECT_EQ(GHArgs(), "api\nsearch/repositories?order=desc&page=1&per_page=30&q=" + big + "+%26&sort=stars\n");
}

TEST_F(GitHubSearchTest, RESTFailuresCarryGitHubsWords) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;
  };
  // Longer than the part of an error body that is quoted, so the second case shows the cut.
  const std::string long_error(10'000, 'e');
  // An error status quotes the body up to a limit and adds the status. A body of status 200 can
  // still fail, either in decoding or by being a single byte over the cap, and the latter is
  // reported with the full request address.
  const std::vector<Case> cases = {
      {"rate limit", 403, GitHubRESTStandIn::RateLimitAnswer(),
       "GitHub API error: " + GitHubRESTStandIn::RateLimitAnswer() + " (status 403)"},
      {"long error body", 502, long_error,
       "GitHub API error: " + long_error.substr(0, kMaxQuotedErrorBytes) + " (status 502)"},
      {"not JSON", 200, "<html>", "failed to decode GitHub response: invalid character '<' looking for beginning of value"},
      {"over the body cap", 200, std::string(kMaxGitHubBodyBytes + 1, ' '),
       fmt::format("failed to search GitHub: Get \"{}{}\": response body exceeds {} bytes", rest_.base_url(),
                   kDefaultTarget, kMaxGitHubBodyBytes)},
  };
  // One service handles all the cases, so an earlier failure must not affect a later search.
  auto service = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rest_.Answer(c.status, c.body);
    auto res = service->SearchGitHubRepositories("rust", 1, 30, std::nullopt, std::nullopt);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.want);
  }
}

TEST_F(GitHubSearchTest, ARESTSearchThatNeverAnswersEndsAtItsLimit) {
  rest_.SetSilent();
  ServiceOptions o;
  // A short limit keeps the test quick. The bound of five seconds below is loose enough for a slow
  // machine and still catches a limit that has no effect.
  o.rest_timeout = std::chrono::milliseconds(300);
  auto service = Make(std::move(o));
  const auto start = std::chrono::steady_clock::now();
  auto res = service->SearchGitHubRepositories("rust", 1, 30, std::nullopt, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().message().starts_with("failed to search GitHub: Get \"" + rest_.base_url()))
      << res.error().message();
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Trending at a fixed clock in a fixed zone.
class GitHubTrendingTest : public GitHubSearchTest {
 protected:
  // The query contains a local date, so the zone is fixed to make the expected dates the same on
  // every machine.
  GitHubTrendingTest() : tz_("TZ", "UTC") {}
  std::unique_ptr<Service> MakeTrending() {
    ServiceOptions o;
    // The clock is read through the fixture at each call, so a test can move now_ forward under a
    // service that already holds cached answers.
    o.now = [this] { return now_; };
    return Make(std::move(o));
  }
  ScopedEnv tz_;
  base::Time now_ = base::Date(2025, 1, 31, 10, 0, 0, 0, base::Location::UTC());
};

TEST_F(GitHubTrendingTest, TheQueryNamesTheLocalDateDaysAgoAndTheLanguage) {
  // This gh would succeed and leave its arguments behind, so an empty record after the loop proves
  // that it was never started.
  GH("exit 0");
  struct Case {
    std::string language;
    int days;
    std::string q;
  };
  // Seven days before 31 January is the 24th, and 0 days is treated as 7. Forty days cross the
  // year: 31 days back is 31 December, and 9 more give the 22nd. A language adds one more term,
  // and an empty one adds nothing.
  const std::vector<Case> cases = {
      {"", 7, "created%3A%3E2025-01-24+stars%3A%3E10"},
      {"rust", 7, "created%3A%3E2025-01-24+stars%3A%3E10+language%3Arust"},
      {"", 0, "created%3A%3E2025-01-24+stars%3A%3E10"},
      {"", 40, "created%3A%3E2024-12-22+stars%3A%3E10"},
  };
  for (const Case& c : cases) {
    auto service = MakeTrending();  // each its own cache
    RZ_ASSERT_OK(service->TrendingRepositories(c.language, c.days, 1, 30));
    EXPECT_EQ(rest_.Targets().back(), "/search/repositories?order=desc&page=1&per_page=30&q=" + c.q + "&sort=stars")
        << c.language << " " << c.days;
  }
  // Trending never asks gh.
  EXPECT_EQ(GHArgs(), "");
  EXPECT_TRUE(notices_.empty());
  // The date is the local one: 23:30 UTC on the 30th is already the 31st an hour east.
  const base::Time late = base::Date(2025, 1, 30, 23, 30, 0, 0, base::Location::UTC());
  EXPECT_EQ(TrendingQuery("", 1, late), "created:>2025-01-29 stars:>10");
  // POSIX zone strings count westward, so "CET-1" lies one hour ahead of UTC. The same instant is
  // then 00:30 on the 31st, and one day earlier is the 30th instead of the 29th.
  ScopedEnv east("TZ", "CET-1");
  EXPECT_EQ(TrendingQuery("", 1, late), "created:>2025-01-30 stars:>10");
}

TEST_F(GitHubTrendingTest, AnAnswerServesForAnHourPerKey) {
  auto service = MakeTrending();
  RZ_ASSERT_OK_AND_ASSIGN(auto first, service->TrendingRepositories("rust", 7, 1, 30));
  rest_.Answer(200, GitHubRESTStandIn::SearchAnswer("newer", 5));
  now_ = now_.Add(std::chrono::minutes(59));
  RZ_ASSERT_OK_AND_ASSIGN(auto cached, service->TrendingRepositories("rust", 7, 1, 30));
  EXPECT_EQ(rest_.Targets().size(), 1u);
  EXPECT_EQ(cached.Items[0].Name, "Hello-World");

  // Another page or page size is an entry of its own.
  RZ_ASSERT_OK_AND_ASSIGN(auto page2, service->TrendingRepositories("rust", 7, 2, 30));
  EXPECT_EQ(rest_.Targets().size(), 2u);
  EXPECT_EQ(page2.Items[0].Name, "newer");
  // The page size differs by just one, and that is enough to miss the cache.
  RZ_ASSERT_OK(service->TrendingRepositories("rust", 7, 1, 31));
  EXPECT_EQ(rest_.Targets().size(), 3u);

  // Past the hour the first key asks again.
  now_ = now_.Add(std::chrono::minutes(2));
  RZ_ASSERT_OK_AND_ASSIGN(auto fresh, service->TrendingRepositories("rust", 7, 1, 30));
  // 59 and 2 minutes make 61 since the first answer was stored, so it has expired and a fourth
  // request goes out.
  EXPECT_EQ(rest_.Targets().size(), 4u);
  EXPECT_EQ(fresh.Items[0].Name, "newer");

  // A failure keeps nothing: the next call asks again.
  rest_.Answer(403, GitHubRESTStandIn::RateLimitAnswer());
  auto failed = service->TrendingRepositories("go", 7, 1, 30);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to fetch trending repositories: GitHub API error: " +
                                          GitHubRESTStandIn::RateLimitAnswer() + " (status 403)");
  rest_.Answer(200, GitHubRESTStandIn::SearchAnswer());
  RZ_ASSERT_OK(service->TrendingRepositories("go", 7, 1, 30));
  EXPECT_EQ(rest_.Targets().size(), 6u);
}

TEST_F(GitHubTrendingTest, TheCacheIsSweptAndCapped) {
  auto service = MakeTrending();
  // The clock stands still in this loop, so nothing expires and only the cap can remove entries.
  for (std::size_t i = 0; i < kTrendingCacheMaxEntries + 20; ++i) {
    RZ_ASSERT_OK(service->TrendingRepositories(fmt::format("lang{}", i), 7, 1, 30));
  }
  EXPECT_EQ(service->TrendingCacheSizeForTesting(), kTrendingCacheMaxEntries);
  // The newest stay, the oldest went: the last language is served from the cache, the first
  // is asked again.
  const std::size_t asked = rest_.Targets().size();
  // The loop ended at index kTrendingCacheMaxEntries + 19, so this language was the last one
  // stored.
  RZ_ASSERT_OK(service->TrendingRepositories(fmt::format("lang{}", kTrendingCacheMaxEntries + 19), 7, 1, 30));
  EXPECT_EQ(rest_.Targets().size(), asked);
  RZ_ASSERT_OK(service->TrendingRepositories("lang0", 7, 1, 30));
  EXPECT_EQ(rest_.Targets().size(), asked + 1);

  // Once they have expired, the next store sweeps them all.
  now_ = now_.Add(std::chrono::hours(2));
  RZ_ASSERT_OK(service->TrendingRepositories("rust", 7, 1, 30));
  // Two hours on, every older entry is out of date, so only the one just stored is left.
  EXPECT_EQ(service->TrendingCacheSizeForTesting(), 1u);
}

// Real git against local bare repositories.
class GitHubCloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bare repository with two commits.
    const std::string work = (src_.path() / "work").string();
    // Each step runs only if the one before it succeeded. b.txt arrives with the second commit, so
    // its presence in a clone shows that the newest commit was checked out.
    runShell(fmt::format("git init -q -b trunk '{0}' && cd '{0}' && echo one > a.txt && git add a.txt && "
                         "git -c user.email=t@t -c user.name=t commit -qm one && echo two > b.txt && git add b.txt && "
                         "git -c user.email=t@t -c user.name=t commit -qm two && git clone -q --bare . '{1}'",
                         work, bare()));
  }
  static void runShell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }
  std::string bare() const { return (src_.path() / "repo.git").string(); }
  std::string fileURL() const { return "file://" + bare(); }
  // The projects folder does not exist yet, so the service has to make it and the owner's folder
  // itself.
  std::unique_ptr<Service> Make(std::chrono::milliseconds clone_timeout = kCloneTimeout) {
    ServiceOptions o;
    o.projects_base_dir = (base_.path() / "projects").string();
    o.clone_timeout = clone_timeout;
    return std::make_unique<Service>(std::move(o));
  }
  std::string Target(const std::string& owner = "alice", const std::string& name = "tool") const {
    return (base_.path() / "projects" / owner / name).string();
  }
  // Counts the commits reachable from HEAD, which shows how deep a clone is. A failing git gives
  // -1, a count that no test expects.
  static int commits(const std::string& dir) {
    auto run = RunGit({.dir = dir, .args = {"rev-list", "--count", "HEAD"}});
    return run.status.ok() ? std::stoi(run.out) : -1;
  }

  TempDir src_, base_;
};

TEST_F(GitHubCloneTest, ClonesUnderOwnerAndNameWithTheDepthAsked) {
  struct Case {
    std::string name;
    std::optional<int> depth;
    int commits;
  };
  auto service = Make();
  // Only a positive depth shortens the history. With none, 0 or -1 both commits arrive, and with 1
  // only the newest. The name "minus one" also takes a space through to the target path.
  for (const Case& c : {Case{"none", std::nullopt, 2}, Case{"zero", 0, 2}, Case{"minus one", -1, 2},
                        Case{"one", 1, 1}}) {
    RZ_ASSERT_OK_AND_ASSIGN(const std::string path, service->CloneRepository(fileURL(), "alice", c.name, c.depth));
    EXPECT_EQ(path, Target("alice", c.name));
    EXPECT_TRUE(fs::exists(fs::path(path) / "b.txt"));
    EXPECT_EQ(commits(path), c.commits) << c.name;
  }
}

TEST_F(GitHubCloneTest, RefusesEmptyArgumentsAndAnExistingTargetWithoutRunningGit) {
  auto service = Make();
  struct Case {
    std::string url, owner, name, want;
  };
  // Each case leaves one argument empty, and the message names that argument. "u" is no usable
  // URL, so an attempt to clone would have ended in a different error.
  for (const Case& c : {Case{"", "a", "b", "clone URL is required"}, Case{"u", "", "b", "owner is required"},
                        Case{"u", "a", "", "repository name is required"}}) {
    auto res = service->CloneRepository(c.url, c.owner, c.name, std::nullopt);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.want);
  }
  // An empty folder, a file and a dangling link at the target all count as there. A git run
  // would have cloned into the empty folder.
  fs::create_directories(Target("alice", "empty"));
  base_.Write("projects/alice/file", "x");
  // A check that follows links would report this one as missing, since it points at nothing. The
  // link itself has to count as the target.
  fs::create_symlink(base_.path() / "nowhere", Target("alice", "link"));
  for (const std::string name : {"empty", "file", "link"}) {
    auto res = service->CloneRepository(fileURL(), "alice", name, std::nullopt);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), "repository already cloned at " + Target("alice", name));
  }
  // The refusal must leave what it found as it was: the folder still empty, the file's text
  // unchanged and the link in place.
  EXPECT_TRUE(fs::is_empty(Target("alice", "empty")));
  EXPECT_EQ(readText(Target("alice", "file")), "x");
  EXPECT_TRUE(fs::is_symlink(Target("alice", "link")));
}

TEST_F(GitHubCloneTest, AFailingCloneLeavesNoTargetButItsParents) {
  auto service = Make();
  auto res = service->CloneRepository("file://" + (src_.path() / "missing.git").string(), "alice", "tool", 1);
  ASSERT_FALSE(res.ok());
  // The message joins git's exit status with its output, and the output names the repository that
  // could not be found.
  EXPECT_TRUE(res.error().message().starts_with("git clone failed: exit status 128\nOutput: ")) << res.error().message();
  EXPECT_NE(res.error().message().find("missing.git"), std::string::npos) << res.error().message();
  EXPECT_FALSE(fs::exists(Target()));
  // The owner's folder was made before git ran and is kept. Only the target itself has to be gone.
  EXPECT_TRUE(fs::is_directory(base_.path() / "projects" / "alice"));
}

TEST_F(GitHubCloneTest, OfTwoConcurrentClonesOfOneTargetOneWinsAndKeepsItsFiles) {
  // The outcome depends on timing, so the race is run three times, each with a fresh target name.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto service = Make();
    const std::string name = fmt::format("race{}", round);
    // Both start out as errors, so a result that was never assigned can't pass for a success. Each
    // thread writes only its own one, and they are read after both joins.
    base::Result<std::string> a = base::Errorf("unset"), b = base::Errorf("unset");
    std::thread t1([&] { a = service->CloneRepository(fileURL(), "alice", name, std::nullopt); });
    std::thread t2([&] { b = service->CloneRepository(fileURL(), "alice", name, std::nullopt); });
    t1.join();
    t2.join();
    // Exactly one may succeed: two successes and two failures both fail here.
    ASSERT_NE(a.ok(), b.ok()) << (a.ok() ? "" : a.error().message()) << " / " << (b.ok() ? "" : b.error().message());
    const auto& lost = a.ok() ? b : a;
    // The loser gets the same message as for a target that was there beforehand, and its failure
    // must not remove the winner's files.
    EXPECT_EQ(lost.error().message(), "repository already cloned at " + Target("alice", name));
    EXPECT_TRUE(fs::exists(fs::path(Target("alice", name)) / "b.txt"));
    EXPECT_EQ(commits(Target("alice", name)), 2);
  }
}

TEST_F(GitHubCloneTest, ACloneThatOutlivesItsLimitIsKilledAndRemoved) {
  // The public address is rewritten to a loopback server that never answers.
  GitHubRESTStandIn silent;
  silent.SetSilent();
  // Git's insteadOf setting swaps the address just before connecting, so the service is given an
  // ordinary public URL and still reaches the loopback server.
  const fs::path config = base_.Write("gitconfig", fmt::format("[url \"{}/big.git\"]\n\tinsteadOf = "
                                                                "https://github.com/big/repo.git\n",
                                                                silent.base_url()));
  // Has to be set before the clone starts, because the git process reads its configuration from
  // the environment it inherits.
  ScopedEnv global("GIT_CONFIG_GLOBAL", config.string());
  auto service = Make(std::chrono::milliseconds(2000));
  const auto start = std::chrono::steady_clock::now();
  auto res = service->CloneRepository("https://github.com/big/repo.git", "big", "repo", std::nullopt);
  ASSERT_FALSE(res.ok());
  // The wording is fixed and does not follow clone_timeout: with the two seconds set here it still
  // speaks of 15 minutes.
  EXPECT_EQ(res.error().message(), "git clone timed out after 15 minutes (repository may be too large)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Git was stopped in the middle of its work, so the service has to clear the target itself.
  EXPECT_FALSE(fs::exists(Target("big", "repo")));
  EXPECT_FALSE(silent.Targets().empty());  // git did reach the stand-in
}

}  // namespace
}  // namespace rezaza::git::github
