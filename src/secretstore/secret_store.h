// The secret store: the program's long-lived symmetric keys, generated once and kept for
// good because data sealed with them is stored. A key lives either in a file below the
// claude directory ($HOME/.claude) or as an item of the platform keychain; the marker file
// `rezaza/secret_store.json` lists the keys that were put into the keychain, so that later
// starts look there and never silently make a new key.
//
// Entry points: `Configure` once per process from the configuration, then `LoadOrCreate`
// (or `For` and `Store::LoadOrCreate`) by each key's owner.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/keychain/keychain.h"
#include "secretstore/mode.h"

namespace rezaza::secretstore {

// The names of the two keys in use.
inline constexpr std::string_view kMfaKeyName = "mfa-encryption-key";
inline constexpr std::string_view kConnectorKeyName = "connector-encryption-key";

// The variable that overrides the configured mode.
inline constexpr std::string_view kModeEnvVar = "REZAZA_SECRET_STORE";

// Receives one log line without a trailing newline.
using LogFunc = std::function<void(std::string_view line)>;

// The process's plain line logger, used wherever no log callback is given. By default it
// writes each line to standard error; `SetPlainLogger` points it elsewhere (an empty
// function restores the default). Safe from any thread.
void SetPlainLogger(LogFunc logger);
void LogPlain(std::string_view line);

// Makes a fresh secret value, or fails.
using Generator = std::function<base::Result<std::string>()>;
// Checks a value read from storage; may be empty (no check).
using Validator = std::function<base::Status(std::string_view value)>;
// True when data sealed under the key exists, so that a missing key must not be replaced
// by a new one; may be empty (no such data known).
using SealedDataCheck = std::function<bool()>;

// The file path of a secret: `connector_encryption.key` directly in the claude directory,
// `rezaza/mfa_encryption.key`, or `rezaza/secrets/<name>` for any other name.
std::string LegacyPath(std::string_view claude_dir, std::string_view name);

// The store of one claude directory. Safe from any thread; `LoadOrCreate` calls are
// serialised by the store's own lock, held for the whole load, generation and migration.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The secret `name`: read from its place, or made by `generate` and stored when it has
  // none. `validate` checks values read from storage (not freshly generated ones); its
  // error, and the generator's, are returned unchanged. A key that the marker lists as
  // kept in the keychain but whose item is gone is never replaced: loading fails with a
  // "refusing to generate a new key" error until the item is restored; so is a missing key
  // for which `sealed_data` reports data sealed under it.
  // Key files are read as ReadKeyFile does (no links, our own regular files, mode 0600: a
  // wider mode is narrowed and logged).
  base::Result<std::string> LoadOrCreate(std::string_view name, const Generator& generate,
                                         const Validator& validate,
                                         const SealedDataCheck& sealed_data = {});

  // "keychain" (the backend's name) when the keychain is used, else "file".
  std::string Backend() const;
  // Why this backend was chosen.
  const std::string& Reason() const { return reason_; }
  const std::string& claude_dir() const { return claude_dir_; }

 private:
  friend base::Result<std::shared_ptr<Store>> Open(std::string claude_dir, Mode mode,
                                                   std::shared_ptr<platform::keychain::Backend> backend,
                                                   platform::keychain::Probe probe, LogFunc logf);
  Store(std::string claude_dir, LogFunc logf);

  std::string account(std::string_view name) const;
  void logf(std::string_view line) const;
  base::Result<std::string> fileLoadOrCreate(std::string_view name, const Generator& generate,
                                             const Validator& validate,
                                             const SealedDataCheck& sealed_data);
  base::Result<std::string> keychainLoadOrCreate(std::string_view name, const Generator& generate,
                                                 const Validator& validate,
                                                 const SealedDataCheck& sealed_data);
  // Reads a key file (ReadKeyFile), logging a mode that had to be narrowed.
  base::Result<std::string> readKeyFile(const std::string& path) const;
  base::Status storeVerified(std::string_view account, std::string_view value);
  base::Status moveToFiles();

  std::string claude_dir_;
  std::shared_ptr<platform::keychain::Backend> keychain_;  // Null when files are used.
  std::string reason_;
  LogFunc logf_;
  std::mutex mu_;  // Serialises LoadOrCreate.
};

// Builds the store of `claude_dir` for `mode`. `backend` and `probe` may be null (a build
// without a keychain); `logf` may be null (the plain line logger is used). With a marker
// present the keychain stays in use, except that mode "file" moves every listed secret
// back to files first. Fails on an empty directory, an unreadable or broken marker, a
// marker without a backend to honour it, or a failed move back to files.
base::Result<std::shared_ptr<Store>> Open(std::string claude_dir, Mode mode,
                                          std::shared_ptr<platform::keychain::Backend> backend,
                                          platform::keychain::Probe probe, LogFunc logf);

// Sets the configured mode of `claude_dir` from the configuration text; an invalid text is
// logged and "auto" used. A changed mode drops the directory's opened store, so the next
// `For` opens it again. Safe from any thread.
void Configure(std::string_view claude_dir, std::string_view mode_text);

// The opened store of `claude_dir`, opening it on first use with the configured mode (or
// `REZAZA_SECRET_STORE` when set and not empty) and this platform's keychain. A failed open
// is not cached. Safe from any thread; the process-wide lock is held for the whole open.
base::Result<std::shared_ptr<Store>> For(std::string_view claude_dir);

// `For(claude_dir)`, then `LoadOrCreate` of that store; errors returned unchanged.
base::Result<std::string> LoadOrCreate(std::string_view claude_dir, std::string_view name,
                                       const Generator& generate, const Validator& validate,
                                       const SealedDataCheck& sealed_data = {});

// Replaces the platform keychain that `For` uses (an empty function restores the real one)
// and forgets every opened store and configured mode.
void SetPlatformKeychainForTesting(std::function<platform::keychain::PlatformKeychain()> factory);

}  // namespace rezaza::secretstore
