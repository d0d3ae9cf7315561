/*
 * Builds the aggregate by handing one Database to every repository in it, and the connector key to
 * the two that need it, Provider and MFA.
 */
#include "database/repository.h"

namespace rezaza::database {

// The list follows the declaration order of the fields, which is the order C++ initializes them
// in.
Repository::Repository(Database& db, const connectors::ConnectorKey& key)
    : db_(db),
      ShellCommand(db),
      ClaudeCommand(db),
      CommandStats(db),
      Provider(db, key),
      Connector(db),
      Settings(db),
      Project(db),
      Handover(db),
      SiteProject(db),
      Terminal(db),
      MFA(db, key),
      User(db),
      AuthAudit(db),
      Session(db),
      History(db),
      Worktree(db),
      Skill(db),
      Hook(db),
      Memory(db),
      Vorn(db) {}

std::unique_ptr<Repository> NewRepository(Database& db, const connectors::ConnectorKey& key) {
  return std::make_unique<Repository>(db, key);
}

}  // namespace rezaza::database
