/*
 * Drives the line reader over real pipes and checks line splitting, the size limit and
 * cancellation. ReadAll feeds an input from a second thread and gathers lines and errors in order,
 * so that a test can compare the whole sequence at once. The last test sets up its own pipe,
 * because it needs a write end that stays open.
 */
#include "sdk/claude/transport/json_line_reader.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "testing/status_matchers.h"

namespace rezaza::sdk::claude::transport {
namespace {

// What ReadLine gave: a line, or the text of its error.
struct Read {
  bool line;
  std::string text;
  // Lets EXPECT_EQ compare whole vectors of results.
  bool operator==(const Read&) const = default;
};

// GoogleTest calls this to print a mismatch; the cut at 80 characters keeps a line of 200000 bytes
// from flooding the output.
void PrintTo(const Read& r, std::ostream* os) { *os << (r.line ? "line " : "error ") << r.text.substr(0, 80); }

// Feeds `input` through a pipe from a writer thread and collects every ReadLine result up
// to the end of the stream.
std::vector<Read> ReadAll(const std::string& input, std::int64_t max_size) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  base::UniqueFd read_end(fds[0]);
  // Writing needs its own thread: a pipe holds a limited amount, so a large input would block
  // before reading began. Closing the write end afterwards is what gives the reader its end of
  // stream.
  std::thread writer([fd = fds[1], &input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), std::min<std::size_t>(rest.size(), 7000));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  JSONLineReader reader(read_end.get(), max_size);
  std::vector<Read> out;
  for (;;) {
    auto line = reader.ReadLine();
    if (!line) {
      if (IsEndOfStream(line.error())) break;
      out.push_back({false, line.error().message()});
      // A line that is too long costs only itself, and reading goes on with the next one. Other
      // errors end the loop.
      if (!IsLineTooLong(line.error())) break;
      continue;
    }
    out.push_back({true, std::string(*line)});
  }
  writer.join();
  return out;
}

TEST(JSONLineReaderTest, LimitEdges) {
  const std::string ten(10, 'a');
  struct Case {
    std::string name;
    std::string input;
    std::vector<Read> want;
  };
  // The limit of 10 applies to the content without its line ending, but the reported size includes
  // the ending: 11 characters plus a line feed give 12, with CRLF 13. A last line of 12 characters
  // without line feed also gives 12. Only one carriage return is stripped, so "a\r\r\n" keeps the
  // other.
  const Case cases[] = {
      {"exactly the limit", ten + "\nnext\n", {{true, ten}, {true, "next"}}},
      {"the limit with CRLF", ten + "\r\nnext\n", {{true, ten}, {true, "next"}}},
      {"one byte more",
       ten + "b\nnext\n",
       {{false, "JSON line exceeded maximum buffer size (12 bytes, limit 10)"}, {true, "next"}}},
      {"one byte more with CRLF",
       ten + "b\r\nnext\n",
       {{false, "JSON line exceeded maximum buffer size (13 bytes, limit 10)"}, {true, "next"}}},
      {"a last line without line feed", "one\ntwo", {{true, "one"}, {true, "two"}}},
      {"a too long last line", "one\n" + ten + "bc", {{true, "one"}, {false, "JSON line exceeded maximum buffer size (12 bytes, limit 10)"}}},
      {"only CRLF", "\r\n\nx\n", {{true, ""}, {true, ""}, {true, "x"}}},
      {"one carriage return only", "a\r\r\n", {{true, "a\r"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAll(c.input, 10), c.want) << c.name;
}

TEST(JSONLineReaderTest, LinesLongerThanTheBuffer) {
  const std::string big(200000, 'x');
  EXPECT_EQ(ReadAll(big + "\nafter\n", 300000), (std::vector<Read>{{true, big}, {true, "after"}}));
  EXPECT_EQ(ReadAll("before\n" + big + "\nafter\n", 100000),
            (std::vector<Read>{{true, "before"},
                               {false, "JSON line exceeded maximum buffer size (200001 bytes, limit 100000)"},
                               {true, "after"}}));
  // Many lines crossing buffer boundaries come out whole and in order.
  std::string many;
  std::vector<Read> want;
  for (int i = 0; i < 5000; ++i) {
    // The length varies with i, which moves the line ends to shifting offsets. The longest line
    // has 100 characters, well under the limit of 1000.
    std::string line = std::to_string(i) + std::string(i % 97, 'y');
    many += line + "\n";
    want.push_back({true, line});
  }
  EXPECT_EQ(ReadAll(many, 1000), want);
}

TEST(JSONLineReaderTest, TheWakeDescriptorEndsAWaitingRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::UniqueFd read_end(fds[0]), write_end(fds[1]);
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  JSONLineReader reader(read_end.get(), 100, wake.get());
  // No line feed follows and the write end stays open, so neither a full line nor the end of the
  // stream can end the read.
  ASSERT_EQ(::write(write_end.get(), "partial", 7), 7);
  std::thread waker([&] {
    std::uint64_t one = 1;
    // An eventfd takes writes of 8 bytes. Its counter stays readable until read, so the wake also
    // works if it comes before ReadLine starts waiting.
    EXPECT_EQ(::write(wake.get(), &one, sizeof one), 8);
  });
  auto line = reader.ReadLine();
  waker.join();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(IsReadCancelled(line.error()));
}

}  // namespace
}  // namespace rezaza::sdk::claude::transport
