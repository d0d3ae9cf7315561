/*
 * Checks the list, read, raw and download routes of the file browser against real files, links and
 * a FIFO in the project folder. Most tests lay out files with the fixture's Write helpers, send a
 * request with Get and compare the status, the headers or the exact JSON text. Two go below HTTP
 * and call the path helpers directly: one to change the disk between the check and the open, one
 * to try plain path strings. Many are tables of cases in a loop, with the path or range streamed
 * into the failure text to tell which row broke.
 */
#include "server/handlers/file_browser_handler.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_browser_fixture.h"
#include "server/handlers/file_browser_internal.h"

namespace rezaza::server::handlers {
namespace {

using testing_files::FileBrowserAPITest;
using testing_files::json;
namespace fs = std::filesystem;
namespace fb = filebrowser;

// Covers the ways a path can leave the project: parent steps, a linked folder, a linked file and
// an absolute path. Links and odd names that stay inside must go on working, so a blanket refusal
// of links or of ".." would fail here too.
TEST_F(FileBrowserAPITest, PathsAreConfinedToTheProject) {
  rezaza::testing::TempDir outside;
  outside.Write("secret.txt", "secret");
  Write("a.txt", "hello");
  // The folder name merely begins with two dots. A check for a ".." prefix instead of a whole ".."
  // component would wrongly refuse it.
  Write("..data/x.txt", "dots");
  Write("sub/real.txt", "real");
  fs::create_directory_symlink(outside.path(), Project() / "out");
  fs::create_symlink(Project() / "sub/real.txt", Project() / "inlink.txt");
  fs::create_symlink(outside.path() / "secret.txt", Project() / "leak.txt");
  fs::create_directories(Project() / "dir");
  // The target would lie inside the project but does not exist, so the answer is a plain 404 and
  // not a containment error.
  fs::create_symlink(Project() / "gone.txt", Project() / "dangling.txt");

  struct Case {
    std::string path;
    int status;
    std::string error_or_content;
  };
  // A leading slash means the project root: "/etc/hosts" is looked up as etc/hosts below it and is
  // missing, and in "/../a.txt" the parent step stops at that root, so a.txt is read.
  // "out/missing.txt" gets the same 400 as "out/secret.txt", so the answer does not tell which
  // files exist outside. The explicit length 7 keeps the NUL byte in "a.txt\0b", which would
  // otherwise end the string after five characters.
  for (const auto& c : {
           Case{"../other", 400, "path outside project root"},
           Case{"out/secret.txt", 400, "path outside project root"},
           Case{"out/missing.txt", 400, "path outside project root"},
           Case{"leak.txt", 400, "path outside project root"},
           Case{"/etc/hosts", 404, "File not found"},
           Case{"dangling.txt", 404, "File not found"},
           Case{"/../a.txt", 200, "hello"},
           Case{"inlink.txt", 200, "real"},
           Case{"..data/x.txt", 200, "dots"},
           Case{"sub/../a.txt", 200, "hello"},
           Case{"a.txt/x", 400, "invalid path"},
           Case{std::string("a.txt\0b", 7), 400, "invalid path"},
           Case{std::string(PATH_MAX + 10, 'x'), 400, "invalid path"},
           Case{"", 400, "path query parameter is required"},
           Case{"dir", 400, "Path is a directory, not a file"},
       }) {
    // Only the first 40 characters go into the message, because one case is longer than PATH_MAX.
    auto r = Get("/read", {{"path", c.path}});
    EXPECT_EQ(r.status, c.status) << c.path.substr(0, 40);
    if (c.status == 200) {
      EXPECT_EQ(r.json_body["content"], c.error_or_content) << c.path;
    } else {
      EXPECT_EQ(ErrorOf(r), c.error_or_content) << c.path.substr(0, 40);
    }
  }
  // Download and raw run the same checks.
  for (std::string_view route : {"/download", "/raw"}) {
    EXPECT_EQ(ErrorOf(Get(route, {{"path", "leak.txt"}})), "path outside project root") << route;
    EXPECT_EQ(Get(route, {{"path", "inlink.txt"}}).body, "real") << route;
  }
  // The listing route refuses a folder link that leads outside as well.
  EXPECT_EQ(ErrorOf(Get("", {{"path", "out"}})), "path outside project root");
  EXPECT_EQ(ErrorOf(Get("/read", {{"path", "a.txt"}}, {}, "nope")), "Project not found");
  EXPECT_EQ(Get("/read", {{"path", "a.txt"}}, {}, "nope").status, 404);
}

// Registers the same folder a second time by way of a link. Its files really lie under the link's
// target, so containment has to be judged against the resolved root; compared with the path as
// registered, they would seem to be outside.
TEST_F(FileBrowserAPITest, AProjectFolderReachedThroughALinkWorks) {
  Write("a.txt", "hello");
  const fs::path link = home_.path() / "proj-link";
  fs::create_directory_symlink(Project(), link);
  AddProject("linked", link);
  auto r = Get("/read", {{"path", "a.txt"}}, {}, "linked");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["content"], "hello");
  EXPECT_EQ(Get("", {}, {}, "linked").json_body["entries"][0]["name"], "a.txt");
}

// A link swapped in between the check and the open is refused, not followed.
TEST_F(FileBrowserAPITest, ALinkSwappedInAfterTheCheckIsRefused) {
  rezaza::testing::TempDir outside;
  outside.Write("docs/secret.txt", "secret");
  // The same relative name exists in both places, so an open that followed the swapped link would
  // succeed and the test would notice.
  Write("docs/secret.txt", "mine");
  // Calling the check and the open separately makes the order certain: the folder is replaced
  // exactly between them, with no threads or timing involved.
  RZ_ASSERT_OK_AND_ASSIGN(auto checked, fb::resolveProjectPath(Project().string(), "docs/secret.txt"));
  fs::remove_all(Project() / "docs");
  fs::create_directory_symlink(outside.path() / "docs", Project() / "docs");
  // Takes the resolved root and the relative path from the earlier check. The first component,
  // docs, is by now a link, so the open has to examine the components again instead of relying on
  // that result.
  auto opened = fb::openBelowRealRoot(checked.real_root, checked.rel, /*folder=*/false);
  ASSERT_FALSE(opened.ok());
  // The kind and the message are the ones of a failed check, so a late swap is reported like any
  // other path outside the project.
  EXPECT_TRUE(base::HasKind(opened.error(), fb::kContainmentKind));
  EXPECT_EQ(opened.error().message(), "path outside project root");
}

// Works on strings alone; none of these paths has to exist.
TEST(FileBrowserPathsTest, PathWithin) {
  struct Case {
    std::string_view base, target;
    bool want;
  };
  // "/pq" shares the characters of "/p" but not the component, so a bare prefix test would be
  // wrong. "/p/../q" has to be reduced to "/q" before comparing. The base "/" already ends in a
  // slash, so adding another before the comparison would make "/x" fail. A relative target is not
  // within an absolute base.
  for (const auto& c : {Case{"/p", "/p", true}, Case{"/p", "/p/a", true}, Case{"/p", "/p/..data", true},
                        Case{"/p", "/p/../q", false}, Case{"/p", "/pq", false}, Case{"/p", "/", false},
                        Case{"/", "/x", true}, Case{"/p/", "/p/a/", true}, Case{"/p", "p/a", false}}) {
    EXPECT_EQ(fb::pathWithin(c.base, c.target), c.want) << c.base << " " << c.target;
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. The
// time limit of 5 seconds, well below the client's 60, tells a prompt refusal from a request that
// hung.
TEST_F(FileBrowserAPITest, AFifoOrSocketIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((Project() / "pipe").c_str(), 0644), 0);
  for (std::string_view route : {"/read", "/download", "/raw"}) {
    const auto started = std::chrono::steady_clock::now();
    auto r = Get(route, {{"path", "pipe"}});
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(ErrorOf(r), "Path is not a regular file") << route;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << route;
  }
  // Listing wants a folder, so the same pipe gets that route's own message.
  EXPECT_EQ(ErrorOf(Get("", {{"path", "pipe"}})), "Path is not a directory");
}

// Folders come before files, and within both groups letter case is ignored: alpha stands before
// Zeta and A.md before b.txt, where byte order would reverse both pairs.
TEST_F(FileBrowserAPITest, ListingOrderAndSkippedFolders) {
  Write("b.txt", "bb");
  Write("A.md", "a");
  Write("Zeta/x", "");
  Write("alpha/x", "");
  // This folder and node_modules2 resemble the two skipped names, .git and node_modules, and must
  // still be listed, so names are compared whole.
  Write(".github/x", "");
  Write("node_modules2/x", "");
  Write(".git/HEAD", "");
  Write("node_modules/x/y", "");
  // The skipping applies to folders; a plain file of that name is listed, as the request for "sub"
  // below shows.
  Write("sub/node_modules", "a plain file keeps its name");
  fs::create_directories(Project() / "empty");
  fs::create_symlink("b.txt", Project() / "link");
  // The first entry is the access time, the second the modification time. Its 999,999,999
  // nanoseconds would give 09:05:01 if rounded, so the expected 09:05:00 proves that the fraction
  // is cut off.
  const struct timespec times[2] = {{1738314300, 0}, {1738314300, 999999999}};  // 2025-01-31T09:05:00Z
  ASSERT_EQ(::utimensat(AT_FDCWD, (Project() / "b.txt").c_str(), times, 0), 0);

  auto r = Get("");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["path"], "");
  std::vector<std::string> names;
  for (const auto& e : r.json_body["entries"]) names.push_back(e["name"].get<std::string>() + ":" + e["type"].get<std::string>());
  EXPECT_THAT(names, ::testing::ElementsAre(".github:dir", "alpha:dir", "empty:dir", "node_modules2:dir", "sub:dir",
                                            "Zeta:dir", "A.md:file", "b.txt:file", "link:file"));
  // The members in their order, the time in whole UTC seconds.
  EXPECT_NE(r.body.find(R"({"name":"b.txt","type":"file","size":2,"modified":"2025-01-31T09:05:00Z"})"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.json_body["entries"][8]["size"], 5);  // the link's own size: its target's name

  EXPECT_EQ(Get("", {{"path", "sub"}}).json_body["entries"][0]["name"], "node_modules");
  // The path is echoed as it was sent, slashes included, and an empty folder gives null instead of
  // an empty array.
  EXPECT_EQ(Get("", {{"path", "/empty/"}}).body, R"({"path":"/empty/","entries":null})");
  EXPECT_EQ(ErrorOf(Get("", {{"path", "nope"}})), "Path not found");
  EXPECT_EQ(ErrorOf(Get("", {{"path", "b.txt"}})), "Path is not a directory");
}

// Compares complete bodies, which pins the member order and the absence of members that do not
// apply, such as `image` for a Go file.
TEST_F(FileBrowserAPITest, PreviewKindsAndLimits) {
  // 12 * 1024 * 1024 bytes. A file of exactly this size is still shown, and one byte more is
  // refused.
  constexpr off_t kImageLimit = 12'582'912;
  WriteSized("at-limit.png", kImageLimit);
  WriteSized("over-limit.png", kImageLimit + 1);
  WriteSized("build.log", 4 << 20);
  WriteSized("loud.mp3", (50 << 20) + 1);
  Write("dot.gif", "GIF89a");
  Write("icon.svg", "<svg/>");
  // The length argument keeps the NUL byte, which is what makes this file binary in the answer.
  Write("blob.bin", std::string("ab\0cd", 5));
  Write("main.go", "package main\n");
  Write("notes.RB", "def x; end");
  Write("song.ogg", "OggS");

  auto at = Get("/read", {{"path", "at-limit.png"}});
  EXPECT_EQ(at.json_body["image"], true);
  // The data URL prefix has 22 characters, so 30 leave eight of base64: "AAAAAAAA" stands for six
  // zero bytes of the sparse file. The whole encoding would be 16,777,216 characters, too long to
  // compare usefully.
  EXPECT_EQ(at.json_body["content"].get<std::string>().substr(0, 30), "data:image/png;base64,AAAAAAAA");
  EXPECT_EQ(at.json_body["size"], kImageLimit);

  struct Case {
    std::string path;
    std::string want;  // the answer without `content` when the content is long
  };
  // A file over its limit keeps its language but has empty content, and its kind flag turns false.
  // The SVG is sent as text instead of a data URL, with its angle brackets escaped in the JSON.
  // "notes.RB" shows that the extension is matched without regard to case.
  for (const auto& c : {
           Case{"over-limit.png",
                R"j({"path":"over-limit.png","content":"","language":"image","size":12582913,"binary":true,"image":false,"tooLarge":true,"message":"Image too large for preview (max 12 MB)"})j"},
           Case{"build.log",
                R"j({"path":"build.log","content":"","language":"text","size":4194304,"binary":true,"tooLarge":true,"message":"File too large for preview (max 3 MB)"})j"},
           Case{"loud.mp3",
                R"j({"path":"loud.mp3","content":"","language":"audio","size":52428801,"binary":true,"audio":false,"tooLarge":true,"message":"Audio file too large for playback (max 50 MB)"})j"},
           Case{"dot.gif",
                R"({"path":"dot.gif","content":"data:image/gif;base64,R0lGODlh","language":"image","size":6,"binary":false,"image":true,"mimeType":"image/gif"})"},
           Case{"icon.svg",
                R"({"path":"icon.svg","content":"\u003csvg/\u003e","language":"svg","size":6,"binary":false,"image":true,"mimeType":"image/svg+xml"})"},
           Case{"song.ogg",
                R"({"path":"song.ogg","content":"data:audio/ogg;base64,T2dnUw==","language":"audio","size":4,"binary":false,"audio":true,"mimeType":"audio/ogg"})"},
           Case{"blob.bin", R"({"path":"blob.bin","content":"","language":"text","size":5,"binary":true})"},
           Case{"main.go", R"({"path":"main.go","content":"package main\n","language":"go","size":13,"binary":false})"},
           Case{"notes.RB", R"({"path":"notes.RB","content":"def x; end","language":"ruby","size":10,"binary":false})"},
       }) {
    EXPECT_EQ(Get("/read", {{"path", c.path}}).body, c.want) << c.path;
  }
}

TEST_F(FileBrowserAPITest, TextIsCutAtMaxLines) {
  std::string text;
  for (int i = 1; i <= 500; ++i) text += "line " + std::to_string(i) + "\n";
  Write("five-hundred.txt", text);
  Write("three.txt", "a\nb\nc");
  struct Case {
    std::string path, max_lines, want;
  };
  const std::string no_newline = text.substr(0, text.size() - 1);
  // Splitting 500 newline-ended lines yields 501 pieces, the last one empty, so a cut at 500 loses
  // just the final newline; that is the result without a limit and with the unreadable "abc". Zero
  // and negative values switch the cut off and keep the newline. "three.txt" has three lines and
  // no final newline, so 3 leaves it whole, and "+1" is read as 1.
  for (const auto& c : {Case{"five-hundred.txt", "", no_newline}, Case{"five-hundred.txt", "abc", no_newline},
                        Case{"five-hundred.txt", "0", text}, Case{"five-hundred.txt", "-1", text},
                        Case{"five-hundred.txt", "2", "line 1\nline 2"}, Case{"three.txt", "3", "a\nb\nc"},
                        Case{"three.txt", "2", "a\nb"}, Case{"three.txt", "+1", "a"}}) {
    std::vector<std::pair<std::string, std::string>> q{{"path", c.path}};
    // An empty value stands for leaving the parameter out of the request.
    if (!c.max_lines.empty()) q.emplace_back("maxLines", c.max_lines);
    EXPECT_EQ(Get("/read", q).json_body["content"], c.want) << c.path << " " << c.max_lines;
  }
}

// A track must start with the video's stem in the same letter case, followed by a dot, which rules
// out Clip.fr.vtt and clipper.vtt; the .vtt ending may be in either case. The order is by bytes,
// with "EN" before "en" before "vtt". The two English names need a file system that tells case
// apart.
TEST_F(FileBrowserAPITest, VideoPreviewListsItsSubtitleTracks) {
  for (std::string name : {"clip.mp4", "clip.vtt", "clip.en.vtt", "clip.EN.VTT", "Clip.fr.vtt", "clipper.vtt"}) {
    Write("media/" + name, "x");
  }
  fs::create_directories(Project() / "media/clip.de.vtt");  // a folder is no track
  auto r = Get("/read", {{"path", "media/clip.mp4"}});
  EXPECT_EQ(r.body,
            R"({"path":"media/clip.mp4","content":"","language":"video","size":1,"binary":false,"video":true,"mimeType":"video/mp4","subtitles":[)"
            R"({"path":"media/clip.EN.VTT","label":"EN","lang":"EN"},{"path":"media/clip.en.vtt","label":"en","lang":"en"},)"
            R"({"path":"media/clip.vtt","label":"Subtitles"}]})");
  Write("solo.webm", "x");
  // A video without tracks gives an empty array, unlike the null of an empty folder listing.
  EXPECT_EQ(Get("/read", {{"path", "solo.webm"}}).json_body["subtitles"], json::array());
}

TEST_F(FileBrowserAPITest, RawAndDownloadSendTheFileWithRanges) {
  std::string data;
  // The alphabet repeats every 26 bytes, so a range that is off by one gives a different body.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  Write("movie.mp4", data);
  Write("intro.vtt", "WEBVTT\n");
  Write("notes.txt", "n");
  Write("say \"hi\"\\.txt", "q");
  Write("ünï.txt", "u");

  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // "bytes=-10" asks for the last ten bytes, 990 to 999. "bytes=1000-" starts just past the final
  // byte, 999, and cannot be satisfied. A reversed range and a list of ranges are ignored, and the
  // whole file goes out with status 200.
  for (const auto& c : {Case{"bytes=0-99", 206, data.substr(0, 100), "bytes 0-99/1000"},
                        Case{"bytes=-10", 206, data.substr(990), "bytes 990-999/1000"},
                        Case{"bytes=1000-", 416, "Requested Range Not Satisfiable", "bytes */1000"},
                        Case{"bytes=5-1", 200, data, ""}, Case{"bytes=0-1,5-6", 200, data, ""}, Case{"", 200, data, ""}}) {
    auto r = Get("/raw", {{"path", "movie.mp4"}}, {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.range;
    // The 416 answer carries a short message instead of the file, so the headers that describe the
    // file are not compared for it.
    if (c.status != 416) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "video/mp4") << c.range;
      EXPECT_EQ(r.headers.Get("Content-Disposition"), "inline") << c.range;
      EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
    EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes") << c.range;
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << c.range;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "private, no-cache") << c.range;
  }

  struct Name {
    std::string route, path, type, disposition;
  };
  // The raw route shows subtitles inline but sends plain text as an attachment, while download
  // attaches even a video. Quotes and backslashes in a name are escaped with a backslash. A name
  // beyond ASCII gets a second, percent-encoded form of its UTF-8 bytes, where ü becomes %C3%BC.
  for (const auto& n : {
           Name{"/raw", "intro.vtt", "text/vtt; charset=utf-8", "inline"},
           Name{"/raw", "notes.txt", "text/plain; charset=utf-8", R"(attachment; filename="notes.txt")"},
           Name{"/download", "movie.mp4", "video/mp4", R"(attachment; filename="movie.mp4")"},
           Name{"/download", "say \"hi\"\\.txt", "text/plain; charset=utf-8", R"(attachment; filename="say \"hi\"\\.txt")"},
           Name{"/raw", "ünï.txt", "text/plain; charset=utf-8",
                "attachment; filename=\"ünï.txt\"; filename*=UTF-8''%C3%BCn%C3%AF.txt"},
       }) {
    auto r = Get(n.route, {{"path", n.path}});
    EXPECT_EQ(r.status, 200) << n.path;
    EXPECT_EQ(r.headers.Get("Content-Type"), n.type) << n.path;
    EXPECT_EQ(r.headers.Get("Content-Disposition"), n.disposition) << n.path;
  }
}

}  // namespace
}  // namespace rezaza::server::handlers
