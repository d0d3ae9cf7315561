// Aggregation of the step outputs, the final files, the built site taken from the
// implementer's folder, and a whole run's end with its artifact rows.
#include "sitegenerator/output_aggregator.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/unique_fd.h"
#include "sitegenerator/site_test_support.h"

namespace rezaza::sitegenerator {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

class OutputTest : public testing::SiteTest {
 protected:
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::vector<std::string> FilesBelow(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    }
    return out;
  }
  // Runs a generation whose sequence stores `steps` (type, output) as completed steps.
  base::Status Run(const std::string& id, std::vector<std::pair<std::string, std::string>> steps) {
    gen_->SetPhases(Phases(EmptyPlan, [this, steps](const base::ContextPtr&, const std::string& pid) {
      std::int64_t n = 1;
      for (const auto& [type, output] : steps) CompletedStep(pid, type, n++, output);
      return base::OkStatus();
    }));
    return gen_->StartGeneration(base::Background(), id, "a bakery site");
  }
};

TEST_F(OutputTest, AggregationKeepsEachTypesLastOutput) {
  auto p = NewProject();
  CompletedStep(p.ID, "orchestrator", 1, "");
  CompletedStep(p.ID, "designer", 2, R"({"palette":"warm"})");
  CompletedStep(p.ID, "implementer", 3, R"({"html_content":"<p>first</p>","css_content":"p{}"})");
  CompletedStep(p.ID, "implementer", 4, R"j({"html_content":42,"js_content":"go()"})j");
  CompletedStep(p.ID, "optimizer", 5, "not json");
  CompletedStep(p.ID, "template_selector", 6, R"({"x":1})", "failed");

  OutputAggregator agg(*gen_);
  RZ_ASSERT_OK_AND_ASSIGN(auto a, agg.AggregateSpecialistOutputs(p.ID));
  nlohmann::json j = nlohmann::json::parse(base::json::Dump(base::json::Value(a)));
  // The orchestrator's step stored no output: null, with a timeline entry.
  EXPECT_TRUE(j["all_specialist_outputs"]["orchestrator"].is_null());
  EXPECT_EQ(j["generation_timeline"]["orchestrator"]["step_number"], 1);
  EXPECT_EQ(j["generation_timeline"]["orchestrator"]["duration_sec"], 10);
  // A designer output without "design_spec" is kept but is no design specification.
  EXPECT_EQ(j["all_specialist_outputs"]["designer"]["palette"], "warm");
  EXPECT_FALSE(j.contains("design_specs"));
  // The later implementer wins; its numeric html leaves the earlier page in place.
  EXPECT_EQ(j["all_specialist_outputs"]["implementer"]["html_content"], 42);
  EXPECT_EQ(j["generation_timeline"]["implementer"]["step_number"], 4);
  EXPECT_EQ(j["generation_timeline"]["implementer"]["session_id"], "session-implementer");
  EXPECT_EQ(a.HTMLContent, "<p>first</p>");
  EXPECT_EQ(a.CSSContent, "p{}");
  EXPECT_EQ(a.JSContent, "go()");
  EXPECT_EQ(j["implementation_details"]["js_content"], "go()");
  // Output that is not JSON, and steps that did not complete, are left out.
  EXPECT_FALSE(j["all_specialist_outputs"].contains("optimizer"));
  EXPECT_FALSE(j["all_specialist_outputs"].contains("template_selector"));
  RZ_EXPECT_OK(agg.ValidateArtifacts(a));

  // A design specification is taken whole.
  auto q = NewProject();
  CompletedStep(q.ID, "designer", 2, R"({"design_spec":{"pages":3}})");
  RZ_ASSERT_OK_AND_ASSIGN(auto b, agg.AggregateSpecialistOutputs(q.ID));
  j = nlohmann::json::parse(base::json::Dump(base::json::Value(b)));
  EXPECT_EQ(j["design_specs"]["design_spec"]["pages"], 3);
  EXPECT_EQ(agg.ValidateArtifacts(b).error().message(), "HTML content is empty");
  EXPECT_EQ(agg.ValidateArtifacts(FinalArtifacts{.HTMLContent = "x"}).error().message(),
            "no specialist outputs collected");
}

TEST_F(OutputTest, ARunWritesTheFilesAndRecordsThemOnTheLastCompletedStep) {
  auto p = NewProject();
  RZ_ASSERT_OK(Run(p.ID, {{"orchestrator", ""},
                          {"designer", R"({"design_spec":{}})"},
                          {"implementer", R"j({"html_content":"<h1>Hi</h1>","css_content":"h1{}","js_content":"x()"})j"}}));
  const fs::path dir = ArtifactDir() / p.ID;
  EXPECT_THAT(FilesBelow(dir), UnorderedElementsAre("index.html", "styles.css", "script.js", "artifacts.json"));
  RZ_ASSERT_OK_AND_ASSIGN(auto html, base::ReadFile((dir / "index.html").string()));
  EXPECT_EQ(html, "<h1>Hi</h1>");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  RZ_ASSERT_OK_AND_ASSIGN(auto record_text, base::ReadFile((dir / "artifacts.json").string()));
  auto record = nlohmann::json::parse(record_text);
  EXPECT_EQ(record["html_content"], "<h1>Hi</h1>");
  EXPECT_EQ(record["project_id"], p.ID);
  EXPECT_NE(record_text.find("\n  \"project_id\""), std::string::npos) << "two-space indentation";

  RZ_ASSERT_OK_AND_ASSIGN(auto steps, gen_->GetProjectSteps(p.ID));
  std::int64_t last = 0;
  for (const auto& s : steps) last = std::max(last, s.ID);
  RZ_ASSERT_OK_AND_ASSIGN(auto rows, gen_->GetProjectArtifacts(p.ID));
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.StepID, last) << r.ArtifactType;
    EXPECT_EQ(r.FilePath, (dir / r.Filename).string());
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(p.ID));
  EXPECT_EQ(row.Status, "completed");
  EXPECT_TRUE(row.CompletedAt.has_value());
  ASSERT_TRUE(WaitForEvent("site_completed"));
  auto done = Events("site_completed").back();
  EXPECT_EQ(done["event"]["artifact_path"], dir.string());
  EXPECT_EQ(done["event"]["artifacts"]["html_size"], 11);
  EXPECT_EQ(done["event"]["artifacts"]["js_size"], 3);
}

TEST_F(OutputTest, ARunWithoutAPageWritesItsRecordAndFails) {
  auto p = NewProject();
  auto st = Run(p.ID, {{"orchestrator", ""}, {"implementer", R"({"static_site_ready":false})"}});
  EXPECT_EQ(st.error().message(), "artifact validation failed: HTML content is empty");
  EXPECT_THAT(FilesBelow(ArtifactDir() / p.ID), UnorderedElementsAre("artifacts.json"));
  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(p.ID));
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.ErrorMessage, "Artifact validation failed: HTML content is empty");
  RZ_ASSERT_OK_AND_ASSIGN(auto rows, gen_->GetProjectArtifacts(p.ID));
  EXPECT_TRUE(rows.empty());
}

TEST_F(OutputTest, TheBuiltSiteIsCopiedFromInsideTheImplementersFolderOnly) {
  const fs::path outside = home_.path() / "outside";
  Write(outside / "secret.txt", "secret");
  Write(outside / "index.html", "<p>not ours</p>");
  struct Case {
    std::string name;
    std::string generated_path;  // "@" stands for the implementation folder
    bool link_as_site;           // the build folder itself is a link out
    std::string want_status;
    std::vector<std::string> want_files;
  };
  const std::vector<Case> cases = {
      {"default folder", "", false, "completed",
       {"index.html", "_nuxt/app.js", "artifacts.json"}},
      {"absolute inside", "@/.output/public", false, "completed",
       {"index.html", "_nuxt/app.js", "artifacts.json"}},
      {"absolute outside", outside.string(), false, "failed", {"artifacts.json"}},
      {"climbing out", "../../../../outside", false, "failed", {"artifacts.json"}},
      {"link out", "", true, "failed", {"artifacts.json"}},
  };
  for (const auto& c : cases) {
    auto p = NewProject();
    const fs::path impl = SitesDir() / p.ID / "implementation";
    const fs::path site = impl / ".output" / "public";
    if (c.link_as_site) {
      fs::create_directories(site.parent_path());
      fs::create_directory_symlink(outside, site);
    } else {
      Write(site / "index.html", "<html>built</html>");
      Write(site / "_nuxt" / "app.js", "app()");
      fs::create_symlink(outside / "secret.txt", site / "leak.txt");
      fs::create_directory_symlink(outside, site / "leakdir");
    }
    std::string gp = c.generated_path;
    if (gp.starts_with("@")) gp = impl.string() + gp.substr(1);
    nlohmann::json out = {{"static_site_ready", true}};
    if (!gp.empty()) out["generated_path"] = gp;
    (void)Run(p.ID, {{"implementer", out.dump()}});
    RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(p.ID));
    EXPECT_EQ(row.Status, c.want_status) << c.name << ": " << row.ErrorMessage;
    EXPECT_THAT(FilesBelow(ArtifactDir() / p.ID), ::testing::UnorderedElementsAreArray(c.want_files)) << c.name;
    if (c.want_status == "completed") {
      RZ_ASSERT_OK_AND_ASSIGN(auto html, base::ReadFile((ArtifactDir() / p.ID / "index.html").string()));
      EXPECT_EQ(html, "<html>built</html>") << c.name;
    }
  }
}

TEST_F(OutputTest, CopyingStopsAtItsBounds) {
  const fs::path src = home_.path() / "many";
  fs::create_directories(src);
  for (std::size_t i = 0; i <= kMaxBuiltSiteFiles; ++i) std::ofstream(src / std::to_string(i));
  base::UniqueFd fd(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(CopyBuiltSite(fd.get(), (home_.path() / "copy").string()).error().message(),
            fmt::format("built site exceeds {} files", kMaxBuiltSiteFiles));
}

}  // namespace
}  // namespace rezaza::sitegenerator
