// The process-wide registry of opened stores and configured modes.
#include <fmt/core.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/go_format.h"
#include "secretstore/secret_store.h"

namespace rezaza::secretstore {
namespace {

namespace keychain = platform::keychain;

// Both maps are keyed by the folder's text as given, so two spellings of one folder are two
// entries. A mode counts only when a store is opened.
struct Registry {
  std::mutex mu;  // Guards everything below; held for a whole `For`.
  std::map<std::string, std::shared_ptr<Store>, std::less<>> stores;
  std::map<std::string, Mode, std::less<>> modes;
  std::function<keychain::PlatformKeychain()> platform_for_testing;
};

// Never deleted, so it stays usable while static objects are destroyed at exit.
Registry& TheRegistry() {
  static auto* const registry = new Registry;
  return *registry;
}

}  // namespace

void Configure(std::string_view claude_dir, std::string_view mode_text) {
  ParsedMode parsed = ParseMode(mode_text);
  if (!parsed.valid) {
    LogPlain(fmt::format("secretstore: unknown secret_store {}, using auto", base::Quote(mode_text)));
  }
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  auto current = registry.modes.find(claude_dir);
  // A new or changed mode drops the cached store, and the next `For` opens one under that mode;
  // the same mode again keeps it. Callers that hold the old store keep it alive through their
  // shared_ptr.
  if (current == registry.modes.end() || current->second != parsed.mode) {
    if (auto cached = registry.stores.find(claude_dir); cached != registry.stores.end()) {
      registry.stores.erase(cached);
    }
  }
  registry.modes.insert_or_assign(std::string(claude_dir), parsed.mode);
}

base::Result<std::shared_ptr<Store>> For(std::string_view claude_dir) {
  Registry& registry = TheRegistry();
  // Held during Open, so two threads never open the same folder twice. The plain logger is called
  // under this lock too and must not call back into the registry.
  std::lock_guard lock(registry.mu);
  if (auto cached = registry.stores.find(claude_dir); cached != registry.stores.end()) {
    return cached->second;
  }
  Mode mode = Mode::kAuto;
  if (auto configured = registry.modes.find(claude_dir); configured != registry.modes.end()) {
    mode = configured->second;
  }
  const std::string env_name(kModeEnvVar);
  // A variable that is set and not empty beats the configured mode, even when invalid: "file"
  // configured and "x" in the environment give auto. It is read only when a store is opened.
  if (const char* env = std::getenv(env_name.c_str()); env != nullptr && *env != '\0') {
    ParsedMode parsed = ParseMode(env);
    if (!parsed.valid) {
      LogPlain(fmt::format("secretstore: unknown {}={}, using auto", env_name, base::Quote(env)));
    }
    mode = parsed.mode;
  }
  keychain::PlatformKeychain platform =
      registry.platform_for_testing ? registry.platform_for_testing() : keychain::NewPlatformKeychain();
  auto opened =
      Open(std::string(claude_dir), mode, std::move(platform.backend), std::move(platform.probe), nullptr);
  // A failure is not cached, so the next call tries again.
  if (!opened.ok()) return opened.error();
  std::shared_ptr<Store> store = std::move(*opened);
  if (store->Backend() != "file") {
    LogPlain(fmt::format("secretstore: using {} ({})", store->Backend(), store->Reason()));
  }
  registry.stores.insert_or_assign(std::string(claude_dir), store);
  return store;
}

base::Result<std::string> LoadOrCreate(std::string_view claude_dir, std::string_view name,
                                       const Generator& generate, const Validator& validate,
                                       const SealedDataCheck& sealed_data) {
  // The registry's lock is free again once `For` returns, so `generate` and `validate` do not run
  // under it.
  auto store = For(claude_dir);
  if (!store.ok()) return store.error();
  return (*store)->LoadOrCreate(name, generate, validate, sealed_data);
}

void SetPlatformKeychainForTesting(std::function<keychain::PlatformKeychain()> factory) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  registry.platform_for_testing = std::move(factory);
  // Stores opened earlier came from the previous platform. Modes go too, so a test must call
  // Configure after this, not before.
  registry.stores.clear();
  registry.modes.clear();
}

}  // namespace rezaza::secretstore
