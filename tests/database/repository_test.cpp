// The repository aggregate: every field bound to the one Database, and forwarders that
// return what the fields return.
#include "database/repository.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace rezaza::database::testing {
namespace {

class AggregateTest : public StoreTest {
 protected:
  std::unique_ptr<Repository> NewAggregate() {
    return NewRepository(*db_, connectors::ConnectorKey(std::string(connectors::kConnectorKeySize, 'k')));
  }
};

TEST_F(AggregateTest, ForwardersAndFieldsShareTheDatabase) {
  auto repo = NewAggregate();
  EXPECT_EQ(&repo->DB(), db_.get());

  database::Project p;
  p.ID = "p1";
  p.Name = "One";
  p.Path = "/one";
  RZ_ASSERT_OK(repo->CreateProject(p));
  RZ_ASSERT_OK_AND_ASSIGN(auto via_field, repo->Project.GetProject("p1"));
  EXPECT_EQ(via_field.Name, "One");

  // Another aggregate over the same handle sees the same data.
  auto other = NewAggregate();
  RZ_ASSERT_OK_AND_ASSIGN(auto projects, other->GetAllProjects());
  ASSERT_EQ(projects.size(), 1u);

  AvatarTheme theme;
  theme.Name = "T";
  RZ_ASSERT_OK(repo->CreateAvatarTheme(theme));
  RZ_ASSERT_OK_AND_ASSIGN(auto themes, other->SiteProject.GetAvatarThemes());
  ASSERT_EQ(themes.size(), 1u);
  RZ_ASSERT_OK_AND_ASSIGN(auto definitions, repo->Connector.GetAllConnectorDefinitions());
  EXPECT_FALSE(definitions.empty());
}

TEST_F(AggregateTest, ListProvidersIsGetAllProviders) {
  auto repo = NewAggregate();
  RZ_ASSERT_OK_AND_ASSIGN(auto listed, repo->ListProviders());
  RZ_ASSERT_OK_AND_ASSIGN(auto all, repo->GetAllProviders());
  EXPECT_FALSE(all.empty());
  EXPECT_EQ(listed, all);
}

}  // namespace
}  // namespace rezaza::database::testing
