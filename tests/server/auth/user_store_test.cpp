#include "server/auth/user_store.h"

#include <thread>

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "database/hash_token.h"
#include "server/auth/password_hash.h"

namespace rezaza::server {
namespace {

using testing_auth::StoreTest;

TEST(ValidateUsernameTest, PatternAndLength) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::string pattern_error =
      "username must be 1-64 characters and contain only letters, numbers, underscores, or hyphens";
  for (const auto& [name, ok] : {Case{std::string(64, 'a'), true}, Case{"Ab_9-x", true},
                                 Case{std::string(65, 'a'), false}, Case{"a.b", false},
                                 Case{"j\xC3\xBCrgen", false}, Case{"a b", false}}) {
    auto st = ValidateUsername(name);
    EXPECT_EQ(st.ok(), ok) << name;
    if (!ok) {
      EXPECT_EQ(st.error().message(), pattern_error) << name;
    }
  }
  EXPECT_EQ(ValidateUsername("").error().message(), "username cannot be empty");
}

TEST(PasswordHashTest, BcryptAtCostTwelveAndRefusals) {
  RZ_ASSERT_OK_AND_ASSIGN(std::string hash, HashPassword("correct horse"));
  EXPECT_EQ(hash.substr(0, 7), "$2b$12$");
  EXPECT_TRUE(ComparePassword(hash, "correct horse"));
  EXPECT_FALSE(ComparePassword(hash, "correct horsf"));
  EXPECT_FALSE(ComparePassword("", ""));

  EXPECT_EQ(HashPassword(std::string(73, 'p'), 4).error().message(), "bcrypt: password length exceeds 72 bytes");
  // A C-string library would stop at the NUL and hash only what comes before it.
  EXPECT_FALSE(HashPassword(std::string("\0aaaaaaaa", 9), 4).ok());
  RZ_ASSERT_OK_AND_ASSIGN(std::string empty_prefix_hash, HashPassword("abcdefgh", 4));
  EXPECT_FALSE(ComparePassword(empty_prefix_hash, std::string("abcdefgh\0zz", 11)));
}

TEST_F(StoreTest, PasswordRulesCountBytes) {
  EXPECT_EQ(store_->CreateUser("ann", "sevennn", false).error().message(), "password must be at least 8 characters");
  RZ_EXPECT_OK(store_->CreateUser("ann", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", false));  // four 2-byte letters
  EXPECT_EQ(store_->CreateUser("bob", std::string(73, 'x'), false).error().message(),
            "failed to hash password: bcrypt: password length exceeds 72 bytes");
}

TEST_F(StoreTest, DuplicateNameKeepsTheStoredHash) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "first-password", false));
  EXPECT_EQ(store_->CreateUser("ann", "second-password", true).error().message(), "user already exists");
  RZ_EXPECT_OK(store_->VerifyPassword("ann", "first-password"));
  EXPECT_FALSE(store_->VerifyPassword("ann", "second-password").ok());
  EXPECT_FALSE(store_->GetUser("ann")->IsAdmin);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(StoreTest, WrongPasswordAndUnknownNameGiveOneAnswer) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "first-password", false));
  EXPECT_EQ(store_->VerifyPassword("ann", "nope-nope").error().message(), "invalid username or password");
  EXPECT_EQ(store_->VerifyPassword("nobody", "first-password").error().message(), "invalid username or password");
}

TEST_F(StoreTest, TokensAreStoredOnlyAsTheirHash) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "first-password", false));
  RZ_ASSERT_OK_AND_ASSIGN(std::string token, store_->GenerateSessionTokenForUser("ann"));
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_sessions WHERE token = '" + database::HashToken(token) + "'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_sessions WHERE token = '" + token + "'"), 0);
  EXPECT_EQ(store_->ValidateSession(token)->Username, "ann");
}

TEST_F(StoreTest, SixthSignInDropsTheOldestOfFive) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "first-password", false));
  std::vector<std::string> tokens;
  for (int i = 0; i < 6; ++i) {
    RZ_ASSERT_OK_AND_ASSIGN(std::string t, store_->GenerateSessionTokenForUser("ann"));
    tokens.push_back(t);
    clock_.Advance(std::chrono::seconds(1));
    if (i == 3) {
      EXPECT_EQ(SessionRows("ann"), 4);  // with four, nothing is dropped
    }
  }
  EXPECT_EQ(SessionRows("ann"), 5);
  EXPECT_EQ(store_->ValidateSession(tokens[0]).error().message(), "invalid session");
  for (int i = 1; i < 6; ++i) RZ_EXPECT_OK(store_->ValidateSession(tokens[i]));
}

TEST_F(StoreTest, WaitingSessionCountsTowardsTheCapAndIsPrunedFirstWhenOldest) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "first-password", false));
  RZ_ASSERT_OK_AND_ASSIGN(std::string waiting, store_->CreateMFAPendingSession("ann", "temp-1"));
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    RZ_ASSERT_OK(store_->GenerateSessionTokenForUser("ann"));
  }
  EXPECT_FALSE(store_->GetSession(waiting).has_value());
  EXPECT_EQ(SessionRows("ann"), 5);
}

TEST_F(StoreTest, ConcurrentSignInsNeverExceedTheCap) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "first-password", false));
  std::vector<std::thread> threads;
  std::vector<std::string> tokens(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { tokens[i] = store_->GenerateSessionTokenForUser("ann").value_or(""); });
  }
  for (auto& t : threads) t.join();
  int live = 0;
  for (const auto& t : tokens) live += store_->GetSession(t).has_value() ? 1 : 0;
  EXPECT_EQ(live, 5);
}

TEST_F(StoreTest, ExpiredTokenIsRefusedThenForgotten) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "first-password", false));
  RZ_ASSERT_OK_AND_ASSIGN(std::string token, store_->GenerateSessionTokenForUser("ann"));
  clock_.Advance(std::chrono::hours(24 * 7) - std::chrono::seconds(1));
  RZ_EXPECT_OK(store_->ValidateSession(token));
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(store_->ValidateSession(token).error().message(), "session expired");
  EXPECT_EQ(store_->ValidateSession(token).error().message(), "invalid session");
  EXPECT_FALSE(store_->UserForSessionToken(token).has_value());
}

TEST_F(StoreTest, WaitingSessionValidatesButGrantsNoUser) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "first-password", false));
  RZ_ASSERT_OK_AND_ASSIGN(std::string token, store_->CreateMFAPendingSession("ann", "temp-1"));
  RZ_EXPECT_OK(store_->ValidateSession(token));
  EXPECT_FALSE(store_->UserForSessionToken(token).has_value());
  EXPECT_EQ(store_->GetSession(token)->MFATempToken, "temp-1");
  EXPECT_EQ(SessionRows("ann"), 0);  // memory only
  clock_.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(store_->ValidateSession(token).error().message(), "session expired");
}

TEST_F(StoreTest, PasswordChangeAndAdminChangeEndEverySession) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "first-password", false));
  RZ_ASSERT_OK(store_->CreateUser("bob", "bobs-password", false));
  RZ_ASSERT_OK_AND_ASSIGN(std::string a1, store_->GenerateSessionTokenForUser("ann"));
  RZ_ASSERT_OK_AND_ASSIGN(std::string a2, store_->GenerateSessionTokenForUser("ann"));
  RZ_ASSERT_OK_AND_ASSIGN(std::string b1, store_->GenerateSessionTokenForUser("bob"));

  EXPECT_EQ(store_->UpdatePassword("ann", "wrong-password", "new-password").error().message(),
            "invalid current password");
  EXPECT_EQ(store_->UpdatePassword("ann", "first-password", "short").error().message(),
            "new password must be at least 8 characters");
  RZ_EXPECT_OK(store_->ValidateSession(a1));  // refusals change nothing

  RZ_ASSERT_OK(store_->UpdatePassword("ann", "first-password", "new-password"));
  EXPECT_FALSE(store_->ValidateSession(a1).ok());
  EXPECT_FALSE(store_->ValidateSession(a2).ok());
  EXPECT_EQ(SessionRows("ann"), 0);
  RZ_EXPECT_OK(store_->ValidateSession(b1));
  RZ_EXPECT_OK(store_->VerifyPassword("ann", "new-password"));

  // The same flag again still signs the account out everywhere.
  RZ_ASSERT_OK(store_->SetUserAdmin("bob", false));
  EXPECT_FALSE(store_->ValidateSession(b1).ok());
  EXPECT_EQ(SessionRows("bob"), 0);
  EXPECT_EQ(store_->SetUserAdmin("nobody", true).error().message(), "user not found");
}

TEST_F(StoreTest, RestartKeepsFullSessionsAndAccounts) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "first-password", true));
  RZ_ASSERT_OK_AND_ASSIGN(std::string full, store_->GenerateSessionTokenForUser("ann"));
  RZ_ASSERT_OK_AND_ASSIGN(std::string waiting, store_->CreateMFAPendingSession("ann", "temp"));

  auto restarted = MakeStore();
  EXPECT_EQ(restarted->ValidateSession(full)->Username, "ann");
  EXPECT_TRUE(restarted->GetUser("ann")->IsAdmin);
  EXPECT_EQ(restarted->ValidateSession(waiting).error().message(), "invalid session");
  RZ_EXPECT_OK(restarted->VerifyPassword("ann", "first-password"));
}

TEST_F(StoreTest, DeleteRemovesAccountAndSessionsAndUnknownIsNoError) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "first-password", false));
  RZ_ASSERT_OK_AND_ASSIGN(std::string token, store_->GenerateSessionTokenForUser("ann"));
  RZ_ASSERT_OK(store_->DeleteUser("ann"));
  RZ_EXPECT_OK(store_->DeleteUser("nobody"));
  EXPECT_FALSE(store_->ValidateSession(token).ok());
  EXPECT_FALSE(store_->HasUsers());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(SessionRows("ann"), 0);
}

TEST_F(StoreTest, ConcurrentFirstUsersMakeExactlyOneAdministrator) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> created{0}, refused{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto st = store_->CreateFirstUser("admin" + std::to_string(i), "admin-password");
      if (st.ok()) {
        ++created;
      } else if (base::HasKind(st.error(), kUsersExistKind)) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE is_admin = 1"), 1);
  EXPECT_EQ(store_->ListUsers().size(), 1u);
}

TEST_F(StoreTest, APIKeyIsReadFromTheSecretFileOnceItExists) {
  EXPECT_FALSE(store_->ValidateAPIKey(testing_auth::kAPIKey));  // no file yet
  WriteAPIKey();
  EXPECT_TRUE(store_->ValidateAPIKey(testing_auth::kAPIKey));
  EXPECT_FALSE(store_->ValidateAPIKey(std::string(testing_auth::kAPIKey) + "0"));
  EXPECT_FALSE(store_->ValidateAPIKey(std::string(testing_auth::kAPIKey.substr(0, 63)) + "1"));
  EXPECT_FALSE(store_->ValidateAPIKey(""));
}

TEST_F(StoreTest, OAuthAccountsAreFoundByProviderIdAndEmail) {
  RZ_ASSERT_OK(store_->CreateOAuthUser("gina", "gina@example.com", "google", "g-123", false));
  EXPECT_EQ(store_->FindUserByOAuthID("google", "g-123")->Username, "gina");
  EXPECT_FALSE(store_->FindUserByOAuthID("github", "g-123").has_value());
  EXPECT_EQ(store_->FindUserByEmail("gina@example.com")->AuthMethod, "oauth");
  EXPECT_FALSE(store_->VerifyPassword("gina", "").ok());  // no password ever matches
  EXPECT_EQ(store_->CreateOAuthUser("x", "", "google", "1", false).error().message(), "email cannot be empty");
  EXPECT_EQ(MakeStore()->GetUser("gina")->Email, "gina@example.com");
}

}  // namespace
}  // namespace rezaza::server
