#include "sitegenerator/output_aggregator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/fd_io.h"
#include "base/files.h"
#include "base/json_codec.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "database/repository.h"
#include "fileops/open_below.h"
#include "logging/logger.h"
#include "sitegenerator/site_generator.h"
#include "sitegenerator/workspace.h"

namespace rezaza::sitegenerator {

namespace {

constexpr mode_t kFinalFolderMode = 0755;
constexpr mode_t kFinalFileMode = 0644;
constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr std::string_view kRequiredSpecialists[] = {"template_selector", "designer", "implementer", "optimizer"};

// The value of a kept output, or null.
base::json::Value ValueOf(const base::RawJson& raw) {
  auto v = raw.Parse();
  return v ? std::move(*v) : base::json::Value();
}

bool EmptyValue(const base::json::Value& v) { return v.is_null() || (v.is_object() && v.empty()); }

// The text under `key` when it is a text; nothing otherwise.
std::optional<std::string> TextMember(const base::json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct CopyBudget {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

base::Status CopyFile(int src_dir, const char* name, const std::string& dst, CopyBudget& budget) {
  base::UniqueFd in(::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return base::PathError("open", name, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return base::PathError("stat", name, errno);
  if (!S_ISREG(st.st_mode)) return base::OkStatus();  // a link swapped in, a pipe: not part of a site
  if (++budget.files > kMaxBuiltSiteFiles) return base::Errorf("built site exceeds {} files", kMaxBuiltSiteFiles);
  base::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFinalFileMode));
  if (!out) return base::PathError("open", dst, errno);
  if (::fchmod(out.get(), kFinalFileMode) != 0) return base::PathError("chmod", dst, errno);
  std::array<char, kCopyChunk> buf;
  for (;;) {
    ssize_t n = base::ReadRetrying(in.get(), buf.data(), buf.size());
    if (n < 0) return base::PathError("read", name, errno);
    if (n == 0) break;
    budget.bytes += static_cast<std::uint64_t>(n);
    if (budget.bytes > kMaxBuiltSiteBytes) return base::Errorf("built site exceeds {} bytes", kMaxBuiltSiteBytes);
    RZ_TRY(base::WriteAllNoSigpipe(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), dst));
  }
  if (::close(out.Release()) != 0) return base::PathError("close", dst, errno);
  return base::OkStatus();
}

base::Status CopyTree(int src, const std::string& dst, CopyBudget& budget, int depth) {
  if (depth > kMaxBuiltSiteDepth) return base::Errorf("built site nests deeper than {} folders", kMaxBuiltSiteDepth);
  RZ_TRY(base::MkdirAll(dst, kFinalFolderMode));
  int listing = ::dup(src);
  if (listing < 0) return base::SyscallError("dup", errno);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return base::SyscallError("fdopendir", errno);
  }
  base::Status result = base::OkStatus();
  while (result.ok()) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) result = base::SyscallError("readdir", errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(src, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = base::PathError("stat", name, errno);
      break;
    }
    const std::string target = base::JoinPath(dst, name);
    if (S_ISLNK(st.st_mode)) {
      logging::Warning("Built site: skipping link {}", target);
    } else if (S_ISDIR(st.st_mode)) {
      base::UniqueFd sub(::openat(src, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        result = base::PathError("open", name, errno);
      } else {
        result = CopyTree(sub.get(), target, budget, depth + 1);
      }
    } else if (S_ISREG(st.st_mode)) {
      result = CopyFile(src, e->d_name, target, budget);
    }
  }
  ::closedir(dir);
  return result;
}

// The built site's folder below `base` (the implementer's folder) for the answer's
// "generated_path": a relative path is taken inside `base`, an absolute one must lie in it.
// Returns the path relative to `base`, or nothing when it points elsewhere.
std::optional<std::string> BuiltSiteRelativePath(const std::string& base, const std::string& generated) {
  const std::string root = base::CleanPath(base);
  std::string path = generated.empty() ? std::string(kDefaultGeneratedPath) : generated;
  path = path.starts_with('/') ? base::CleanPath(path) : base::JoinPath(root, path);
  if (path == root) return std::string(".");
  if (!path.starts_with(root + "/")) return std::nullopt;
  return path.substr(root.size() + 1);
}

}  // namespace

void to_json(base::json::Value& j, const TimelineEntry& e) {
  j = base::json::Value::object();
  base::json::Put(j, "step_number", e.StepNumber);
  base::json::Put(j, "start_time", e.StartTime);
  base::json::Put(j, "end_time", e.EndTime);
  base::json::Put(j, "duration_sec", e.DurationSec);
  base::json::Put(j, "session_id", e.SessionID);
}

void to_json(base::json::Value& j, const FinalArtifacts& a) {
  j = base::json::Value::object();
  base::json::Put(j, "project_id", a.ProjectID);
  base::json::Put(j, "generated_at", a.GeneratedAt);
  base::json::PutOmitEmpty(j, "html_content", a.HTMLContent);
  base::json::PutOmitEmpty(j, "css_content", a.CSSContent);
  base::json::PutOmitEmpty(j, "js_content", a.JSContent);
  if (auto v = ValueOf(a.DesignSpecs); !EmptyValue(v)) j["design_specs"] = std::move(v);
  if (auto v = ValueOf(a.ImplementationDetails); !EmptyValue(v)) j["implementation_details"] = std::move(v);
  base::json::Value outputs = base::json::Value::object();
  for (const auto& [type, v] : a.AllSpecialistOutputs) outputs[type] = ValueOf(v);
  j["all_specialist_outputs"] = std::move(outputs);
  base::json::Value timeline = base::json::Value::object();
  for (const auto& [type, e] : a.GenerationTimeline) timeline[type] = e;
  j["generation_timeline"] = std::move(timeline);
}

base::Status CopyBuiltSite(int src, const std::string& dst) {
  CopyBudget budget;
  return CopyTree(src, dst, budget, 0);
}

base::Result<FinalArtifacts> OutputAggregator::AggregateSpecialistOutputs(std::string_view project_id) {
  logging::Info("Aggregating specialist outputs for project {}", project_id);
  RZ_TRY_WRAP(generator_.GetProject(project_id), "failed to get project");
  auto steps = RZ_TRY_WRAP(generator_.GetProjectSteps(project_id), "failed to get steps");

  FinalArtifacts a;
  base::json::Value implementer;  // the last implementer's answer
  a.ProjectID = std::string(project_id);
  a.GeneratedAt = base::Time::Now();
  for (const auto& step : steps) {
    if (step.Status != "completed") {
      logging::Warning("Step {} ({}) not completed, skipping", step.StepNumber, step.SpecialistType);
      continue;
    }
    base::json::Value value;  // null for a step that stored no output
    if (!step.OutputData.empty()) {
      auto parsed = base::json::Parse(step.OutputData);
      if (!parsed) {
        logging::Warning("Failed to parse output for step {}: {}", step.StepNumber, parsed.error().message());
        continue;
      }
      value = std::move(*parsed);
    }
    if (value.is_object()) {
      if (step.SpecialistType == "designer" && value.contains("design_spec")) {
        a.DesignSpecs = base::RawJson(base::json::Dump(value, {.escape_html = false}));
      } else if (step.SpecialistType == "implementer") {
        a.ImplementationDetails = base::RawJson(base::json::Dump(value, {.escape_html = false}));
        implementer = value;
        if (auto t = TextMember(value, "html_content")) a.HTMLContent = std::move(*t);
        if (auto t = TextMember(value, "css_content")) a.CSSContent = std::move(*t);
        if (auto t = TextMember(value, "js_content")) a.JSContent = std::move(*t);
      }
    }
    a.AllSpecialistOutputs[step.SpecialistType] = base::RawJson(base::json::Dump(value, {.escape_html = false}));
    TimelineEntry e;
    e.StepNumber = step.StepNumber;
    e.StartTime = step.CreatedAt.Unix();
    e.EndTime = step.CompletedAt ? step.CompletedAt->Unix() : e.StartTime;
    e.DurationSec = e.EndTime - e.StartTime;
    e.SessionID = step.AgentSessionID;
    a.GenerationTimeline[step.SpecialistType] = std::move(e);
  }
  if (a.HTMLContent.empty() && implementer.is_object()) {
    takeBuiltSite(project_id, TextMember(implementer, "generated_path").value_or(""), a);
  }
  logging::Info("✅ Aggregated outputs for project {}", project_id);
  return a;
}

void OutputAggregator::takeBuiltSite(std::string_view project_id, const std::string& generated_path,
                                     FinalArtifacts& a) {
  auto workspace = generator_.workspaceManager().GetWorkspace(project_id);
  if (!workspace) {
    logging::Warning("Built site of project {} not taken: {}", project_id, workspace.error().message());
    return;
  }
  const std::string base = workspace->ImplementationPath;
  auto rel = BuiltSiteRelativePath(base, generated_path);
  if (!rel) {
    logging::Warning("Built site of project {} not taken: its generated_path lies outside {}", project_id, base);
    return;
  }
  base::UniqueFd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    logging::Warning("Built site of project {} not taken: {}", project_id, base::PathError("open", base, errno).message());
    return;
  }
  const std::string shown = base::JoinPath(base, *rel);
  auto index = fileops::OpenBelow(root.get(), base::JoinPath(*rel, "index.html"), O_RDONLY | O_NONBLOCK,
                                  base::JoinPath(shown, "index.html"));
  if (!index) {
    logging::Warning("Built site of project {} not taken: {}", project_id, index.error().message());
    return;
  }
  struct stat st {};
  if (::fstat(index->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxBuiltSiteBytes) {
    logging::Warning("Built site of project {} not taken: {} is not a readable page", project_id, shown);
    return;
  }
  auto html = base::ReadFd(index->get(), base::JoinPath(shown, "index.html"));
  if (!html) {
    logging::Warning("Built site of project {} not taken: {}", project_id, html.error().message());
    return;
  }
  a.HTMLContent = std::move(*html);
  a.BuiltSiteDir = *rel;
  a.BuiltSiteBase = base;
  logging::Info("Taking the built site of project {} from {}", project_id, shown);
}

base::Status OutputAggregator::ValidateArtifacts(const FinalArtifacts& a) {
  if (a.HTMLContent.empty()) return base::Error("HTML content is empty");
  if (a.AllSpecialistOutputs.empty()) return base::Error("no specialist outputs collected");
  for (std::string_view role : kRequiredSpecialists) {
    if (!a.AllSpecialistOutputs.contains(std::string(role))) {
      logging::Warning("Required specialist {} output not found", role);
    }
  }
  return base::OkStatus();
}

base::Result<std::string> OutputAggregator::SaveFinalArtifacts(std::string_view project_id, const FinalArtifacts& a) {
  if (!IsValidSiteProjectID(project_id)) return base::Error("invalid project ID");
  const std::string dir = base::JoinPath(generator_.GetArtifactStorePath(), project_id);
  RZ_TRY_WRAP(base::MkdirAll(dir, kFinalFolderMode), "failed to create project directory");
  if (!a.BuiltSiteDir.empty()) {
    base::UniqueFd root(::open(a.BuiltSiteBase.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return base::Wrap(base::PathError("open", a.BuiltSiteBase, errno), "failed to copy built site");
    auto site = RZ_TRY_WRAP(fileops::OpenFolderBelow(root.get(), a.BuiltSiteDir,
                                                     base::JoinPath(a.BuiltSiteBase, a.BuiltSiteDir)),
                            "failed to copy built site");
    RZ_TRY_WRAP(CopyBuiltSite(site.get(), dir), "failed to copy built site");
  }
  struct File {
    const std::string& content;
    std::string_view name;
    std::string_view what;
  };
  for (const File& f : {File{a.HTMLContent, "index.html", "HTML"}, File{a.CSSContent, "styles.css", "CSS"},
                        File{a.JSContent, "script.js", "JS"}}) {
    if (f.content.empty()) continue;
    if (auto st = base::WriteFileAtomic(base::JoinPath(dir, f.name), f.content, kFinalFileMode); !st) {
      logging::Warning("Failed to save {}: {}", f.what, st.error().message());
    }
  }
  base::json::Value record = a;
  auto text = RZ_TRY_WRAP(base::json::Marshal(record, {.indent = "  "}), "failed to marshal artifacts");
  RZ_TRY_WRAP(base::WriteFileAtomic(base::JoinPath(dir, "artifacts.json"), text, kFinalFileMode),
              "failed to save artifacts metadata");
  logging::Info("Saved final artifacts for project {} to {}", project_id, dir);
  return dir;
}

}  // namespace rezaza::sitegenerator
