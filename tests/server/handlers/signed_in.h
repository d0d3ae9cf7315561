// The signed-in start of a REST handler fixture: the config folder's database (quiet), the
// server's key file, the user store with its users and a login token each, and the
// repository over the database.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"
#include "base/try.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "server/auth/user_store.h"
#include "server/config/config.h"

namespace rezaza::server::handlers::testing_api {

struct SignedInUser {
  std::string_view name;  // signs in with the password "<name>-password"
  bool admin = false;
};

struct SignedIn {
  std::unique_ptr<database::Database> db;
  std::unique_ptr<UserStore> store;
  std::unique_ptr<database::Repository> repo;
  std::map<std::string, std::string, std::less<>> tokens;  // user name → login token
};

// `api_key` empty: no key file is written.
inline base::Result<SignedIn> OpenSignedIn(const std::string& config_dir, std::string_view api_key,
                                           std::initializer_list<SignedInUser> users) {
  SignedIn s;
  s.db = RZ_TRY(database::Open(config_dir, {.print = [](std::string_view) {}, .log = [](std::string_view) {}}));
  if (!api_key.empty()) RZ_TRY(base::WriteFileAtomic(base::JoinPath(config_dir, kSecretFileName), std::string(api_key), 0600));
  s.store = std::make_unique<UserStore>(config_dir, s.db.get());
  s.store->SetBcryptCostForTesting(4);
  RZ_TRY(s.store->Initialize());
  for (const SignedInUser& u : users) {
    const std::string name(u.name);
    RZ_TRY(s.store->CreateUser(name, name + "-password", u.admin));
    s.tokens[name] = RZ_TRY(s.store->GenerateSessionTokenForUser(name));
  }
  s.repo = std::make_unique<database::Repository>(*s.db, connectors::ConnectorKey(std::string(32, 'k')));
  return s;
}

}  // namespace rezaza::server::handlers::testing_api
