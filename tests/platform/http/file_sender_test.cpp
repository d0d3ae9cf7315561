#include "platform/http/file_sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/http/byte_range.h"
#include "platform/server_fixture.h"
#include "testing/temp_dir.h"

namespace rezaza::platform::http {
namespace {

using platform::testing::RawClient;
using platform::testing::TestServer;

// Serves the file at `path` for every GET or HEAD of "/f".
void serveFileRoute(TestServer& server, const std::string& path) {
  server.router().Get("/f", [path](Ctx& c) -> base::Status {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    return SendFile(c, std::move(fd), static_cast<std::uint64_t>(size), "clip.mp4");
  });
}

TEST(FileSenderTest, WholeFileRangesAndRefusals) {
  rezaza::testing::TempDir dir;
  const std::string path = dir.Write("clip.mp4", "0123456789").string();
  TestServer server;
  serveFileRoute(server, path);
  server.Start();
  RawClient client(server.address());

  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  for (const auto& tc : {Case{"", 200, "0123456789", ""}, Case{"bytes=0-3", 206, "0123", "bytes 0-3/10"},
                         Case{"bytes=-3", 206, "789", "bytes 7-9/10"}, Case{"bytes=8-", 206, "89", "bytes 8-9/10"},
                         Case{"bytes=10-", 416, "Requested Range Not Satisfiable", "bytes */10"},
                         Case{"bytes=0-1,4-5", 200, "0123456789", ""}, Case{"bytes=x-y", 200, "0123456789", ""},
                         Case{"items=0-1", 200, "0123456789", ""}}) {
    std::string req = "GET /f HTTP/1.1\r\nHost: x\r\n";
    if (!tc.range.empty()) req += "Range: " + tc.range + "\r\n";
    ASSERT_TRUE(client.Send(req + "\r\n"));
    Response res = client.ReadResponse();  // one keep-alive connection for all
    EXPECT_EQ(res.status, tc.status) << tc.range;
    EXPECT_EQ(res.body, tc.body) << tc.range;
    EXPECT_EQ(res.headers.Get("Content-Range"), tc.content_range) << tc.range;
    EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(tc.body.size())) << tc.range;
    if (tc.status != 416) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "video/mp4") << tc.range;
      EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes") << tc.range;
    }
  }
}

TEST(FileSenderTest, StreamsPastFourGiBWithoutLoadingTheFile) {
  rezaza::testing::TempDir dir;
  const std::string path = dir.Write("big.mp4", "").string();
  constexpr off_t kSize = (5LL << 30) + 7;  // sparse: no disk is used
  {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
    ASSERT_EQ(::pwrite(fd.get(), "tail!", 5, kSize - 5), 5);
  }
  TestServer server;
  serveFileRoute(server, path);
  server.Start();
  RawClient client(server.address());
  ASSERT_TRUE(client.Send("HEAD /f HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The answer to HEAD is its head alone.
  const std::string head = client.ReadSome();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  ASSERT_TRUE(client.Send("GET /f HTTP/1.1\r\nHost: x\r\nRange: bytes=5368709120-\r\n\r\n"));
  Response tail = client.ReadResponse();
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.headers.Get("Content-Range"), "bytes 5368709120-5368709126/5368709127");
  EXPECT_EQ(tail.body, std::string("\0\0tail!", 7));
}

TEST(FileSenderTest, AFileThatShrinksEndsTheConnection) {
  rezaza::testing::TempDir dir;
  const std::string path = dir.Write("log.txt", std::string(1 << 20, 'x')).string();
  TestServer server;
  server.router().Get("/f", [path](Ctx& c) -> base::Status {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Told 1 MiB, but the file is cut to 10 bytes before the body goes out.
    EXPECT_EQ(::truncate(path.c_str(), 10), 0);
    return SendFile(c, std::move(fd), 1 << 20, "log.txt");
  });
  server.Start();
  RawClient client(server.address());
  ASSERT_TRUE(client.Send("GET /f HTTP/1.1\r\nHost: x\r\n\r\n"));
  Response res = client.ReadResponse();
  EXPECT_EQ(res.headers.Get("Content-Length"), "1048576");
  EXPECT_LT(res.body.size(), 1u << 20);  // the short body never passes for the whole
  EXPECT_TRUE(client.PeerClosed());
}

TEST(ParseRangeTest, Forms) {
  struct Case {
    std::string_view header;
    std::uint64_t size;
    RangeResult want;
    std::uint64_t first = 0, last = 0;
  };
  for (const auto& tc : {Case{"bytes=0-99", 1000, RangeResult::kOne, 0, 99}, Case{"bytes=-10", 1000, RangeResult::kOne, 990, 999},
                         Case{"bytes=-5000", 1000, RangeResult::kOne, 0, 999}, Case{"bytes=990-5000", 1000, RangeResult::kOne, 990, 999},
                         Case{"bytes=1000-", 1000, RangeResult::kUnsatisfiable}, Case{"bytes=-0", 1000, RangeResult::kUnsatisfiable},
                         Case{"bytes=5-1", 1000, RangeResult::kNone}, Case{"bytes=a-", 1000, RangeResult::kNone},
                         Case{"bytes=0-1,3-4", 1000, RangeResult::kNone}, Case{"bytes 0-1", 1000, RangeResult::kNone},
                         Case{"bytes=4294967296-4294967305", 5ULL << 30, RangeResult::kOne, 4294967296, 4294967305}}) {
    ByteRange r;
    EXPECT_EQ(ParseRange(tc.header, tc.size, &r), tc.want) << tc.header;
    if (tc.want == RangeResult::kOne) {
      EXPECT_EQ(r.first, tc.first) << tc.header;
      EXPECT_EQ(r.last, tc.last) << tc.header;
    }
  }
}

}  // namespace
}  // namespace rezaza::platform::http
