#include "platform/keychain/fake_keychain.h"

#include <utility>

namespace rezaza::platform::keychain {

base::Status FakeBackend::Delete(std::string_view account) {
  std::lock_guard lock(mu_);
  ++delete_calls_;
  if (fail_delete_) {
    base::Error err = std::move(*fail_delete_);
    fail_delete_.reset();
    return err;
  }
  if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
  return base::OkStatus();
}

base::Result<std::string> FakeBackend::Get(std::string_view account) {
  std::lock_guard lock(mu_);
  if (fail_get_) {
    base::Error err = std::move(*fail_get_);
    fail_get_.reset();
    return err;
  }
  auto it = items_.find(account);
  if (it == items_.end()) return SecretNotFound();
  return it->second;
}

base::Status FakeBackend::Set(std::string_view account, std::string_view value) {
  if (value.empty()) return base::Error("keychain write: empty value");
  std::lock_guard lock(mu_);
  ++set_calls_;
  if (fail_set_) {
    base::Error err = std::move(*fail_set_);
    fail_set_.reset();
    return err;
  }
  std::string stored(value);
  if (corrupt_set_) {
    stored = std::move(*corrupt_set_);
    corrupt_set_.reset();
  }
  items_.insert_or_assign(std::string(account), std::move(stored));
  return base::OkStatus();
}

void FakeBackend::FailNextSet(base::Error err) {
  std::lock_guard lock(mu_);
  fail_set_ = std::move(err);
}

void FakeBackend::FailNextGet(base::Error err) {
  std::lock_guard lock(mu_);
  fail_get_ = std::move(err);
}

void FakeBackend::FailNextDelete(base::Error err) {
  std::lock_guard lock(mu_);
  fail_delete_ = std::move(err);
}

void FakeBackend::CorruptNextSet(std::string bytes) {
  std::lock_guard lock(mu_);
  corrupt_set_ = std::move(bytes);
}

void FakeBackend::Put(std::string_view account, std::string_view value) {
  std::lock_guard lock(mu_);
  items_.insert_or_assign(std::string(account), std::string(value));
}

void FakeBackend::Erase(std::string_view account) {
  std::lock_guard lock(mu_);
  if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
}

std::optional<std::string> FakeBackend::Value(std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(account);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeBackend::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

int FakeBackend::set_calls() const {
  std::lock_guard lock(mu_);
  return set_calls_;
}

int FakeBackend::delete_calls() const {
  std::lock_guard lock(mu_);
  return delete_calls_;
}

}  // namespace rezaza::platform::keychain
