/*
 * Decides whether a folder is an area and supplies everything said about it, from fixed tables and
 * ordered checks. matchAreaRule compares whole path segments and picks the displayed name, icon
 * and colour; areaKind searches for substrings and picks the kind, which then drives the file
 * patterns, the prompt and the hint. Matching expects lower-case input, while the functions that
 * build text take the path in its case on disk. In nearly all of them the first hit wins, so
 * reordering a table or a check changes results.
 */
#include "areas/area_rules.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace rezaza::database::areas {
namespace {

// The size is written out and must follow the list: one name too many does not compile, one too
// few leaves an empty name at the end.
constexpr std::array<std::string_view, 18> kSkippedNames = {
    ".git",  ".github",   "node_modules", "vendor",      "dist",          "build",
    ".next", ".nuxt",     ".output",      "coverage",    ".cache",        ".vscode",
    ".idea", "__pycache__", ".pytest_cache", "tmp",      "temp",          ".DS_Store"};

// First match wins. The Agents rule stands after Backend: every path it names holds the
// segment "server", so Backend always takes such a folder first; the "agents" kind still
// comes from the path.
const std::vector<AreaRule>& areaRules() {
  // Built once, on the first call, and never changed after that, so the pointers matchAreaRule
  // hands out stay valid and concurrent first calls are handled by the language.
  static const std::vector<AreaRule> rules = {
      {{"frontend", "client", "web", "ui"}, "Frontend", "🎨", "#EC4899", "Frontend UI components and assets"},
      {{"backend", "server", "api"}, "Backend", "🔧", "#3B82F6", "Backend API and server logic"},
      {{"internal/server/agents"}, "Agents", "🤖", "#10B981", "Agent session management and WebSocket handlers"},
      {{"database", "db", "internal/database"}, "Database", "🗄️", "#8B5CF6", "Database schemas and migrations"},
      {{"internal/analytics"}, "Analytics", "📊", "#F59E0B", "Analytics and monitoring logic"},
      {{"auth", "authentication", "security"}, "Authentication", "🔐", "#EF4444", "Authentication and security modules"},
      {{"docs", "documentation"}, "Documentation", "📚", "#64748B", "Project documentation"},
      {{"tests", "__tests__"}, "Tests", "🧪", "#A855F7", "Test suites and testing utilities"},
  };
  return rules;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(s, p); });
}

// Tells whether `q` fills whole segments of the path, at any level: "ui" matches "web/ui/forms"
// but not "guide". Because parents count, a folder below a matching one matches as well.
bool patternMatches(std::string_view q, std::string_view name, std::string_view path) {
  if (name == q || path == q) return true;
  std::string slash_q = fmt::format("/{}", q);
  // Covers the pattern at the start, in the middle and at the end of the path. For
  // "internal/analytics" these are "internal/analytics/x", "src/internal/analytics/x" and
  // "src/internal/analytics".
  if (path.starts_with(fmt::format("{}/", q)) || contains(path, fmt::format("{}/", slash_q)) || path.ends_with(slash_q))
    return true;
  // A pattern with a slash spans several segments and can never equal a single one.
  if (contains(q, "/")) return false;
  std::size_t start = 0;
  // For "web/ui" the segments start at 0 and 4; after the last one `start` becomes 7, past the
  // size of 6, which ends the loop. `start` never exceeds the size inside the loop, so substr
  // cannot throw.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == q) return true;
    start = end + 1;
  }
  return false;
}

// `description` ends up in the context prompt, `reason` in the cached hint.
struct KindText {
  std::string_view kind;
  std::string_view description;
  std::string_view reason;
};

// The kinds must be spelled exactly as areaKind returns them; a kind missing here loses its
// description in the prompt and gets the generic hint reason.
constexpr std::array<KindText, 9> kKindTexts = {{
    {"auth", "authentication and security area, handling user authentication and permissions.",
     "Detected authentication area based on directory patterns (auth/, security/, etc.)"},
    {"docs", "documentation area, writing guides, API docs, and project documentation.",
     "Detected documentation area based on directory patterns (docs/, documentation/, etc.)"},
    {"tests", "testing area, writing unit tests, integration tests, and test utilities.",
     "Detected testing area based on directory patterns (tests/, __tests__/, *_test, etc.)"},
    {"agents", "agent management area, handling autonomous agent sessions and conversations.",
     "Detected agents area based on directory patterns (agents/, internal/server/agents/, etc.)"},
    {"config", "configuration area, managing application settings and environment variables.",
     "Detected configuration area based on directory patterns (config/, settings/, etc.)"},
    {"backend", "backend area, handling business logic, APIs, and data processing.",
     "Detected backend area based on directory patterns (server/, api/, internal/server, etc.)"},
    {"database", "database area, managing schemas, migrations, and data models.",
     "Detected database area based on directory patterns (db/, migrations/, etc.)"},
    {"frontend", "frontend area, focusing on UI components, styling, and user interactions.",
     "Detected frontend area based on directory patterns (app/, client/, web/, etc.)"},
    {"analytics", "analytics area, tracking metrics and providing insights about usage patterns.",
     "Detected analytics area based on directory patterns (analytics/, internal/analytics/, etc.)"},
}};

const KindText* kindText(std::string_view kind) {
  for (const auto& k : kKindTexts)
    if (k.kind == kind) return &k;
  return nullptr;
}

}  // namespace

// Changes only A to Z, whatever the locale. Other bytes, such as those of UTF-8 letters, pass
// through, so the length stays the same.
std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isSkippedFolderName(std::string_view name) {
  return std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

// Rules form the outer loop, so an earlier rule beats a closer match: "web/server" becomes
// Frontend through its parent "web", although the folder itself is named "server".
const AreaRule* matchAreaRule(std::string_view lower_name, std::string_view lower_rel_path) {
  for (const auto& rule : areaRules())
    for (std::string_view q : rule.patterns)
      if (patternMatches(q, lower_name, lower_rel_path)) return &rule;
  return nullptr;
}

// Checks run from the top and look for substrings of the whole path, so "server/agents" is
// "agents" and "api/tests" is "backend". Each pattern in areaRules contains one of the words
// tested here, so a folder that matched a rule never gets "". A new rule should keep that true, or
// its areas end up without file patterns.
std::string areaKind(std::string_view lower_name, std::string_view path) {
  if (contains(path, "agent")) return "agents";
  if (contains(path, "analytics")) return "analytics";
  // "app" is searched with its slash so that a name like "apple" does not count. A path ending in
  // "app", such as "src/app", has no slash there, hence the separate test of the name.
  if (containsAny(path, {"frontend", "client", "web", "ui", "app/"}) || lower_name == "app") return "frontend";
  if (containsAny(path, {"backend", "server", "api"})) return "backend";
  if (containsAny(path, {"database", "db", "migrations"})) return "database";
  if (containsAny(path, {"test", "spec"})) return "tests";
  if (containsAny(path, {"auth", "security"})) return "auth";
  if (containsAny(path, {"config", "settings"})) return "config";
  if (contains(path, "doc")) return "docs";
  return "";
}

// Most kinds select files by extension or name, with no tie to the area's own folder; `rel_path`
// matters only for the kinds at the end.
std::vector<std::string> filePatterns(std::string_view type, std::string_view kind, std::string_view rel_path) {
  if (kind == "docs") return {"**/*.md", "**/*.mdx"};
  if (kind == "tests") {
    if (type == "go") return {"**/*_test.go"};
    if (type == "node" || type == "nuxt") return {"**/*.test.ts", "**/*.test.js", "**/*.spec.ts", "**/*.spec.js"};
    if (type == "python") return {"**/test_*.py", "**/*_test.py"};
    // Reached by "rust", "java" and "generic" projects.
    return {"**/*.test.*", "**/*_test.*", "**/*.spec.*"};
  }
  if (kind == "backend") {
    if (type == "go") return {"**/*.go", "**/*.proto"};
    if (type == "node") return {"**/*.ts", "**/*.js", "**/*.json"};
    if (type == "python") return {"**/*.py", "**/*.pyi"};
    // Reached by every type not named above, "nuxt" included.
    return {"**/*"};
  }
  if (kind == "database") return {"**/*.sql", "**/*.sql.ts", "**/*.proto", "**/migrations/**"};
  if (kind == "frontend") return {"**/*.vue", "**/*.ts", "**/*.tsx", "**/*.css", "**/*.scss", "**/*.jsx"};
  if (kind == "agents" || kind == "analytics" || kind == "auth" || kind == "config")
    return {fmt::format("{}/**", rel_path)};
  return {};
}

double areaConfidence(std::string_view lower_name, std::string_view lower_rel_path) {
  static constexpr std::pair<std::string_view, double> kKeywords[] = {
      {"frontend", 0.95}, {"client", 0.9},   {"web", 0.85},      {"backend", 0.95},       {"server", 0.9},
      {"api", 0.85},      {"database", 0.95}, {"db", 0.85},      {"tests", 0.9},          {"__tests__", 0.95},
      {"components", 0.8}, {"pages", 0.8},   {"auth", 0.95},     {"authentication", 0.95}, {"security", 0.9},
      {"config", 0.85},   {"settings", 0.85}, {"docs", 0.95},    {"documentation", 0.95},
  };
  // The folder's own name decides first; then a keyword anywhere after a "/" of the path.
  for (const auto& [keyword, value] : kKeywords)
    if (lower_name == keyword) return value;
  // The slash in front means that the first segment of the path does not count:
  // "internal/server/util" gets 0.9 from "/server", while "server/util" falls through to 0.75.
  // With several hits the table order decides, so "src/api/auth/x" gets 0.85 from "api".
  for (const auto& [keyword, value] : kKeywords)
    if (contains(lower_rel_path, fmt::format("/{}", keyword))) return value;
  // Lower than every value in the table, so an area without a keyword hit ranks last.
  return 0.75;
}

// Builds one opening sentence and adds at most one piece of advice. For a Go project's "server"
// folder it starts "You are working on the Backend area (server) of a Go backend application,
// backend area, handling business logic".
std::string contextPrompt(std::string_view type, std::string_view kind, std::string_view rule_name,
                          std::string_view rel_path) {
  std::string_view project = "project";
  if (type == "go") project = "Go backend application";
  else if (type == "nuxt") project = "Nuxt.js (Vue 3) application";
  else if (type == "node") project = "Node.js application";
  else if (type == "python") project = "Python application";
  else if (type == "rust") project = "Rust application";
  else if (type == "java") project = "Java application";

  std::string kind_description;
  // The space after the description separates it from the advice appended below.
  if (const KindText* k = kindText(kind)) kind_description = fmt::format("{} ", k->description);

  std::string prompt = fmt::format("{}{} area ({}) of a {}, {}", "You are working on the ", rule_name, rel_path,
                                   project, kind_description);
  // Frontend advice needs a Nuxt project and backend advice a Go one; tests and docs get theirs
  // for any project type.
  if (kind == "frontend" && type == "nuxt")
    prompt += "Follow Nuxt 4 and Vue 3 best practices. Use composables for state management and reuse. "
              "Ensure components are modular and typed.";
  else if (kind == "backend" && type == "go")
    prompt += "Follow Go best practices with proper error handling, interfaces, and goroutines for "
              "concurrency. Use idiomatic Go patterns.";
  else if (kind == "tests")
    prompt += "Write comprehensive, maintainable tests with clear naming. Follow AAA pattern (Arrange, Act, Assert).";
  else if (kind == "docs")
    prompt += "Write clear, concise documentation. Use examples where appropriate and keep the audience in mind.";
  return prompt;
}

std::string hintReason(std::string_view kind, std::string_view rel_path) {
  if (const KindText* k = kindText(kind)) return std::string(k->reason);
  return fmt::format("Detected {} area at {}", kind, rel_path);
}

}  // namespace rezaza::database::areas
