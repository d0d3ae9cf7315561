// The credential proxy in the assembled server: set-up starts it on a loopback port and
// says where, shutdown stops it, and REZAZA_PROVIDER_PROXY's off words leave it off.
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "logging/logger.h"
#include "server_fixture.h"

namespace rezaza::server::testing_assembly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kListening = "provider proxy listening on ";
constexpr std::string_view kDisabled =
    "provider proxy disabled by REZAZA_PROVIDER_PROXY - agents receive provider API keys in their environment";

// The proxy's Anthropic URL from the set-up's INFO line; empty when there is none.
std::string ListeningURL(const std::string& log) {
  const std::size_t at = log.find(kListening);
  if (at == std::string::npos) return "";
  const std::size_t from = at + kListening.size();
  return log.substr(from, log.find_first_of(" \n", from) - from);
}

TEST_F(ServerTest, TheProviderProxyRunsFromSetUpUntilShutdown) {
  rezaza::testing::ScopedEnv unset("REZAZA_PROVIDER_PROXY", std::nullopt);
  WriteOpenConfig();
  SetUpDesktop();
  const std::string log = base::ReadFile(logging::GetLogFilePath()).value_or("");
  const std::string url = ListeningURL(log);
  ASSERT_THAT(url, ::testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/anthropic)")) << log;

  // It answers as the proxy does: a request without a session's token is refused in the
  // family's own shape.
  httpclient::Request req{.method = "POST", .url = url + "/v1/messages"};
  req.body = "{}";
  req.headers.Set("Content-Type", "application/json");
  auto res = client_.Do(base::Background(), req);
  RZ_ASSERT_OK(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body,
            R"({"error":{"message":"invalid Rezaza session capability","type":"authentication_error"},"type":"error"})"
            "\n");

  RZ_ASSERT_OK(server_->Shutdown());
  req.timeout = std::chrono::seconds(5);
  EXPECT_FALSE(client_.Do(base::Background(), req).ok()) << "the proxy still answers after shutdown";
}

TEST_F(ServerTest, TheOffWordsOfRezazaProviderProxyLeaveItOff) {
  struct Case {
    std::string value;
    bool off;
  };
  for (const Case& c : {Case{"0", true}, Case{" OFF ", true}, Case{"False", true}, Case{"disabled\n", true},
                        Case{"on", false}, Case{"no", false}}) {
    SCOPED_TRACE(c.value);
    rezaza::testing::ScopedEnv env("REZAZA_PROVIDER_PROXY", c.value);
    WriteOpenConfig();
    SetUpDesktop();
    const std::string log = base::ReadFile(logging::GetLogFilePath()).value_or("");
    if (c.off) {
      EXPECT_THAT(log, HasSubstr(kDisabled));
      EXPECT_THAT(log, Not(HasSubstr(kListening)));
    } else {
      EXPECT_THAT(log, Not(HasSubstr(kDisabled)));
      EXPECT_THAT(log, HasSubstr(kListening));
    }
    // The next case starts like a fresh process, with a log of its own.
    const std::string path = logging::GetLogFilePath();
    TearDown();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace
}  // namespace rezaza::server::testing_assembly
