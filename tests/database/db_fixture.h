// A temporary HOME with the configuration folder in it and a real database file, opened the
// way the program opens it, that a test can close and open again.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/try.h"
#include "database/database.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::database::testing {

// The permission bits of `path`, or -1 when it does not exist.
inline int ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { RZ_ASSERT_OK(Reopen()); }
  void TearDown() override {
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  std::filesystem::path ConfigDir() const { return home_.path() / ".claude" / "rezaza"; }
  std::filesystem::path DbPath() const { return ConfigDir() / "rezaza.db"; }

  // Closes the file (if open) and opens it again with `options_`.
  base::Status Reopen() {
    if (db_) {
      RZ_TRY(db_->Close());
      db_.reset();
    }
    auto opened = Open(ConfigDir(), options_);
    if (!opened) return opened.error();
    db_ = std::move(opened).value();
    return base::OkStatus();
  }

  sql::Pool& pool() { return db_->GetDB(); }

  std::int64_t Count(const std::string& sql) {
    auto row = pool().QueryRow(sql);
    EXPECT_TRUE(row.ok()) << sql << ": " << row.error().message();
    if (!row) return -1;
    auto n = row->Get<std::int64_t>(0);
    return n ? *n : -1;
  }

  // The first column of the first row of `sql` as text; nullopt for NULL or no row.
  template <class... A>
  std::optional<std::string> StoredText(const std::string& sql, const A&... args) {
    auto row = pool().QueryRow(sql, args...);
    if (!row) return std::nullopt;
    auto value = row->template Get<std::optional<std::string>>(0);
    EXPECT_TRUE(value.ok()) << sql;
    return value ? *value : std::nullopt;
  }

  // The first column of the first row as text; "NULL" for NULL and "error: ..." on failure.
  std::string Text(const std::string& sql) {
    auto row = pool().QueryRow(sql);
    if (!row) return "error: " + row.error().message();
    auto v = row->Get<std::optional<std::string>>(0);
    if (!v) return "error: " + v.error().message();
    return v->value_or("NULL");
  }

  rezaza::testing::TempHome home_;
  OpenOptions options_;
  std::unique_ptr<Database> db_;
};

}  // namespace rezaza::database::testing
