// A migrated database file (see db_fixture.h) for the connector, vorn, hook, worktree,
// terminal, handover, site-project and avatar repositories and the aggregate, with writers
// of the rows those tests need and readers of single stored values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "testing/status_matchers.h"

namespace rezaza::database::testing {

// One member of every record of a list, in list order (ids, slugs, names).
template <class T, class M>
std::vector<M> FieldOf(const std::vector<T>& list, M T::*member) {
  std::vector<M> out;
  for (const T& item : list) out.push_back(item.*member);
  return out;
}

class StoreTest : public DatabaseTest {
 protected:
  void AddSession(const std::string& id, const std::string& status = "active") {
    RZ_ASSERT_OK(pool().Exec("INSERT INTO agent_sessions (id, status) VALUES (?, ?)", id, status));
  }
  void AddProject(const std::string& id) {
    RZ_ASSERT_OK(pool().Exec("INSERT INTO projects (id, name, path, is_active) VALUES (?, ?, ?, 1)",
                             id, id, "/projects/" + id));
  }

  template <class... A>
  std::int64_t StoredInt(const std::string& sql, const A&... args) {
    auto row = pool().QueryRow(sql, args...);
    EXPECT_TRUE(row.ok()) << sql;
    if (!row) return -1;
    auto value = row->template Get<std::int64_t>(0);
    return value ? *value : -1;
  }

  // A second handle on the same file, as another process would open it.
  std::unique_ptr<Database> OpenSecondHandle() {
    auto opened = Open(ConfigDir(), options_);
    EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.error().message());
    return opened ? std::move(opened).value() : nullptr;
  }
};

}  // namespace rezaza::database::testing
