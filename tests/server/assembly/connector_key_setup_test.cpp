// The connector key at set-up: made on first start, and never replaced while a file sealed
// under the lost key is still there.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "server_fixture.h"

namespace rezaza::server::testing_assembly {
namespace {

TEST_F(ServerTest, FirstStartMakesTheConnectorKey) {
  WriteOpenConfig();
  SetUpDesktop();
  EXPECT_TRUE(std::filesystem::exists(base::JoinPath(ClaudeDir(), "connector_encryption.key")));
}

TEST_F(ServerTest, LostConnectorKeyIsNotReplacedWhileRemoteAccessSettingsExist) {
  WriteOpenConfig();
  const std::string settings = base::JoinPath(ConfigDir(), "remote_access.json");
  const std::string sealed = R"({"version":1,"ciphertext":"c2VhbGVkIHVuZGVyIHRoZSBsb3N0IGtleQ=="})";
  std::ofstream(settings) << sealed;
  SetUpDesktop();
  EXPECT_FALSE(std::filesystem::exists(base::JoinPath(ClaudeDir(), "connector_encryption.key")));
  EXPECT_EQ(base::ReadFile(settings).value_or(""), sealed);
}

}  // namespace
}  // namespace rezaza::server::testing_assembly
