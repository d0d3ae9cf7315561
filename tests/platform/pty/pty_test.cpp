/*
 * Runs small programs such as cat and sh on a pseudo-terminal and checks input, output, window
 * size, environment, exit status and start failures. A test starts a program, exchanges bytes with
 * it through Read and Write, and then collects its end with Wait; a read of zero bytes means that
 * the output is over. One test closes the terminal from another thread to check that a reader is
 * let go.
 */
#include "platform/pty/pty.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::platform::pty {
namespace {

// Reads until `want` has appeared in the output; returns everything read. Gives up at the
// end of the output.
std::string ReadUntil(Pty& p, std::string_view want) {
  std::string out;
  char buf[1024];
  // Output comes in arbitrary pieces, so the whole text is searched each time. A failed read also
  // ends the loop, which is why callers check the result again.
  while (out.find(want) == std::string::npos) {
    auto n = p.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(PtyTest, EchoesInputThroughTheTerminal) {
  RZ_ASSERT_OK_AND_ASSIGN(auto p, Pty::Start({.path = "/bin/cat"}));
  RZ_ASSERT_OK(p->Write("hello pty\n"));
  std::string out = ReadUntil(*p, "hello pty\r\nhello pty\r\n");  // the echo, then cat's copy
  EXPECT_NE(out.find("hello pty\r\nhello pty\r\n"), std::string::npos) << out;
  // cat would wait for more input forever. Death by signal must leave the exit code unset, and
  // once Wait has collected the process, a further Kill is an error.
  RZ_ASSERT_OK(p->Kill());
  RZ_ASSERT_OK_AND_ASSIGN(ExitStatus st, p->Wait());
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_FALSE(st.code.has_value());
  EXPECT_EQ(p->Kill().error().message(), "os: process already finished");
}

TEST(PtyTest, SizeAtStartAndResize) {
  RZ_ASSERT_OK_AND_ASSIGN(auto p, Pty::Start({.path = "/bin/sh", .size = WinSize{24, 80}}));
  RZ_ASSERT_OK_AND_ASSIGN(WinSize first, p->Size());
  EXPECT_EQ(first.rows, 24);
  EXPECT_EQ(first.cols, 80);
  RZ_ASSERT_OK(p->Resize({40, 132}));
  RZ_ASSERT_OK_AND_ASSIGN(WinSize second, p->Size());
  EXPECT_EQ(second.rows, 40);
  EXPECT_EQ(second.cols, 132);
  // The program sees the new size.
  RZ_ASSERT_OK(p->Write("stty size; exit 3\n"));
  // The echoed command does not contain "40 132", so a match can only be what stty printed: rows,
  // then columns.
  std::string out = ReadUntil(*p, "40 132");
  EXPECT_NE(out.find("40 132"), std::string::npos) << out;
  RZ_ASSERT_OK_AND_ASSIGN(ExitStatus st, p->Wait());
  EXPECT_EQ(st.code, 3);
}

TEST(PtyTest, EnvironmentFolderAndEndOfOutput) {
  rezaza::testing::TempDir dir;
  RZ_ASSERT_OK_AND_ASSIGN(auto p, Pty::Start({.path = "sh",
                                              .args = {"-c", "echo \"v=$ONLY\"; pwd"},
                                              .env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"},
                                              .dir = dir.str()}));
  std::string out;
  char buf[256];
  while (true) {  // reading past the program's exit ends cleanly
    RZ_ASSERT_OK_AND_ASSIGN(auto n, p->Read(buf, sizeof buf));
    if (n == 0) break;
    out.append(buf, n);
  }
  EXPECT_NE(out.find("v=this\r\n"), std::string::npos) << out;
  // The shell gets no PWD and works out the real path, so a temporary folder reached through a
  // symbolic link must be resolved before comparing.
  EXPECT_NE(out.find(std::filesystem::canonical(dir.path()).string()), std::string::npos) << out;
  RZ_ASSERT_OK_AND_ASSIGN(ExitStatus st, p->Wait());
  EXPECT_EQ(st.code, 0);
}

// The message names the step that failed, so a bad folder is not mistaken for a missing program.
TEST(PtyTest, StartFailuresAreErrors) {
  RZ_ASSERT_ERROR_AND_ASSIGN(auto missing, Pty::Start({.path = "/no/such/program"}));
  EXPECT_EQ(missing.message(), "fork/exec /no/such/program: no such file or directory");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto bad_dir, Pty::Start({.path = "/bin/sh", .dir = "/no/such/dir"}));
  EXPECT_EQ(bad_dir.message(), "chdir /no/such/dir: no such file or directory");
}

TEST(PtyTest, CloseEndsABlockedRead) {
  RZ_ASSERT_OK_AND_ASSIGN(auto p, Pty::Start({.path = "/bin/cat"}));
  std::thread reader([&] {
    char buf[64];
    auto n = p->Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok() && *n == 0);
  });
  // May run before the reader enters Read or while it is blocked there; either way it must get
  // zero bytes, not an error. cat prints nothing without input, so no data can end the read
  // instead.
  p->Close();
  reader.join();
  EXPECT_FALSE(p->Write("x").ok());
}

}  // namespace
}  // namespace rezaza::platform::pty
