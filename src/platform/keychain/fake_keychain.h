// In-memory stand-ins for the keychain layer, for tests of its users. Each carries fault
// switches that arm for one call.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain/keychain.h"

namespace rezaza::platform::keychain {

// A keychain kept in a map. Safe from any thread.
class FakeBackend : public Backend {
 public:
  base::Status Delete(std::string_view account) override;
  base::Result<std::string> Get(std::string_view account) override;
  std::string Name() const override { return "keychain"; }
  base::Status Set(std::string_view account, std::string_view value) override;

  // Fault switches, each used up by the next call of its kind.
  void FailNextSet(base::Error err);
  void FailNextGet(base::Error err);
  void FailNextDelete(base::Error err);
  // The next `Set` keeps `bytes` instead of the value given, so its read-back (and every
  // later `Get`) returns different bytes.
  void CorruptNextSet(std::string bytes);

  // Direct access that bypasses the switches and the counters.
  void Put(std::string_view account, std::string_view value);
  void Erase(std::string_view account);
  std::optional<std::string> Value(std::string_view account) const;
  std::size_t size() const;
  int set_calls() const;
  int delete_calls() const;

 private:
  mutable std::mutex mu_;  // Guards everything below.
  std::map<std::string, std::string, std::less<>> items_;
  std::optional<base::Error> fail_set_;
  std::optional<base::Error> fail_get_;
  std::optional<base::Error> fail_delete_;
  std::optional<std::string> corrupt_set_;
  int set_calls_ = 0;
  int delete_calls_ = 0;
};

// A signing reader that returns a fixed answer.
class FakeSigningReader : public SigningReader {
 public:
  explicit FakeSigningReader(base::Result<SigningInfo> answer) : answer_(std::move(answer)) {}
  base::Result<SigningInfo> Read() override { return answer_; }

 private:
  base::Result<SigningInfo> answer_;
};

}  // namespace rezaza::platform::keychain
