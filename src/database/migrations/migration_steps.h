// The functions of the migration list and the helpers they share. Internal to
// src/database: only migration_list.cpp and the migration files include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/migrations/migration_list.h"
#include "database/sql/pool.h"

namespace rezaza::database::migrations::steps {

// ---- Shared helpers (migration_helpers.cpp) ---------------------------------------------

// Whether `table` has a column `column`, asked of pragma_table_info with both names bound
// as parameters.
base::Result<bool> ColumnExists(sql::Querier& q, std::string_view table, std::string_view column);

// A model list as compact JSON array text, in the given order.
base::Result<std::string> ModelsJson(const std::vector<std::string>& models);

// Sets `models` (and, when given, `default_model`) of the provider row `provider_id` and
// its `updated_at`. A missing row is not created. `what` names the provider in the
// messages "failed to marshal %s models: %w" and "failed to update %s models: %w".
base::Status SetProviderModels(sql::Tx& tx, std::string_view provider_id, std::string_view what,
                               const std::vector<std::string>& models,
                               std::optional<std::string_view> default_model = std::nullopt);

// Moves the provider row's chosen model and the provider's stored sessions off retired
// model names onto `replacement`. The errors are wrapped in `row_message` and
// `sessions_message` respectively.
base::Status RepointRetiredModels(sql::Tx& tx, std::string_view provider_id,
                                  const std::vector<std::string>& retired, std::string_view replacement,
                                  std::string_view row_message, std::string_view sessions_message);

// Inserts one connector of the catalogue with `is_active` 1, unless its slug exists.
base::Status InsertConnectorIfMissing(sql::Tx& tx, std::string_view slug);

// ---- Users and ownership (migrations_schema_users.cpp) --------------------------------
base::Status AddUsersAvatarID(sql::Tx& tx, const MigrationPrint& print);             // 1
base::Status AddMessagesUserID(sql::Tx& tx, const MigrationPrint& print);            // 2
base::Status AddSessionsOwnerUserID(sql::Tx& tx, const MigrationPrint& print);       // 3
base::Status AddUsersUUID(sql::Tx& tx, const MigrationPrint& print);                 // 7
base::Status AddMessagesUserUUID(sql::Tx& tx, const MigrationPrint& print);          // 5
base::Status AddSessionsOwnerUUID(sql::Tx& tx, const MigrationPrint& print);         // 6

// ---- Tables and columns (migrations_schema_tables.cpp) --------------------------------
base::Status CreateProjectAreas(sql::Tx& tx, const MigrationPrint& print);           // 11
base::Status CreateWorktrees(sql::Tx& tx, const MigrationPrint& print);              // 13
base::Status CreateBackgroundAgents(sql::Tx& tx, const MigrationPrint& print);       // 14
base::Status AddProjectsColor(sql::Tx& tx, const MigrationPrint& print);             // 15
base::Status AddSessionsViewMode(sql::Tx& tx, const MigrationPrint& print);          // 16
base::Status CreateConnectorTables(sql::Tx& tx, const MigrationPrint& print);        // 17
base::Status CreateSessionConnectors(sql::Tx& tx, const MigrationPrint& print);      // 19
base::Status CreateSkillsAndHooks(sql::Tx& tx, const MigrationPrint& print);         // 20
base::Status AddAvatarThemesDisabled(sql::Tx& tx, const MigrationPrint& print);      // 21
base::Status AddOAuthCodeVerifier(sql::Tx& tx, const MigrationPrint& print);         // 23
base::Status AddProjectsDefaultSkillIDs(sql::Tx& tx, const MigrationPrint& print);   // 24
base::Status AddProjectsSystemPrompt(sql::Tx& tx, const MigrationPrint& print);      // 32
base::Status CreateMemories(sql::Tx& tx, const MigrationPrint& print);               // 31
base::Status AddModelSwitchContext(sql::Tx& tx, const MigrationPrint& print);        // 41
base::Status AddModelSwitchPreview(sql::Tx& tx, const MigrationPrint& print);        // 42
base::Status AddBackgroundAgentOutput(sql::Tx& tx, const MigrationPrint& print);     // 44
base::Status migrateVornOAuth(sql::Tx& tx, const MigrationPrint& print);             // 45
base::Status CreateSessionDigests(sql::Tx& tx, const MigrationPrint& print);         // 46
base::Status IndexSessionsUpdatedAt(sql::Tx& tx, const MigrationPrint& print);       // 48
base::Status migrateSkillSourceHash(sql::Tx& tx, const MigrationPrint& print);       // 53
base::Status migrateSiteProjectOwner(sql::Tx& tx, const MigrationPrint& print);      // 54

// ---- Data repairs (migrations_data_repairs.cpp, migrations_workspace_trust.cpp) --------
base::Status FixMessageSequences(sql::Tx& tx, const MigrationPrint& print);          // 12
base::Status DeduplicateMessages(sql::Tx& tx, const MigrationPrint& print);          // 26
base::Status migrateRemoveSessionOrphans(sql::Tx& tx, const MigrationPrint& print);  // 47
base::Status migrateHashBearerTokens(sql::Tx& tx, const MigrationPrint& print);      // 49
base::Status migrateReviewProvenance(sql::Tx& tx, const MigrationPrint& print);      // 50
base::Status migrateWorkspaceTrust(sql::Tx& tx, const MigrationPrint& print);        // 51
base::Status migrateDropMessageSequenceIndex(sql::Tx& tx, const MigrationPrint& print);  // 55

// ---- Catalogue (catalogue_migrations.cpp, catalogue_connector_migrations.cpp) ---------
base::Status SeedProviders(sql::Tx& tx, const MigrationPrint& print);                // 8
base::Status UpdateDeepSeekModelsV32(sql::Tx& tx, const MigrationPrint& print);      // 9
base::Status AddKimiK25(sql::Tx& tx, const MigrationPrint& print);                   // 10
base::Status SeedConnectors(sql::Tx& tx);                                            // part of 17
base::Status AddHuggingFaceConnector(sql::Tx& tx, const MigrationPrint& print);      // 18
base::Status AddGLM5Models(sql::Tx& tx, const MigrationPrint& print);                // 22
base::Status UpdateGLMModels(sql::Tx& tx, const MigrationPrint& print);              // 25
base::Status AddGiteaConnector(sql::Tx& tx, const MigrationPrint& print);            // 27
base::Status UpdateClaudeOpus47(sql::Tx& tx, const MigrationPrint& print);           // 28
base::Status AddKimiK26(sql::Tx& tx, const MigrationPrint& print);                   // 29
base::Status AddSentryConnector(sql::Tx& tx, const MigrationPrint& print);           // 30
base::Status AddClaudeOpus48(sql::Tx& tx, const MigrationPrint& print);              // 33
base::Status AddClaudeFable5(sql::Tx& tx, const MigrationPrint& print);              // 34
base::Status RebrandVornConnector(sql::Tx& tx, const MigrationPrint& print);         // 35
base::Status AddClaudeOpus5(sql::Tx& tx, const MigrationPrint& print);               // 36
base::Status AddClaudeFable51Sonnet5(sql::Tx& tx, const MigrationPrint& print);      // 37
base::Status AddCodexProvider(sql::Tx& tx, const MigrationPrint& print);             // 38
base::Status SyncKimiGLMModels(sql::Tx& tx, const MigrationPrint& print);            // 39
base::Status SyncDeepSeekModels(sql::Tx& tx, const MigrationPrint& print);           // 40
base::Status AddOpus55RetireCodex52(sql::Tx& tx, const MigrationPrint& print);       // 43
base::Status migrateAddClaudeFable55(sql::Tx& tx, const MigrationPrint& print);      // 52

}  // namespace rezaza::database::migrations::steps
