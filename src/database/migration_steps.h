// The functions of the migration list and the helpers they share. Internal to
// src/database: only migration_list.cpp and the migration files include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/migration_list.h"
#include "database/pool.h"

namespace rezaza::database::steps {

// ---- Shared helpers (migration_helpers.cpp) ---------------------------------------------

// Whether `table` has a column `column`, asked of pragma_table_info with both names bound
// as parameters.
base::Result<bool> ColumnExists(Querier& q, std::string_view table, std::string_view column);

// A model list as compact JSON array text, in the given order.
base::Result<std::string> ModelsJson(const std::vector<std::string>& models);

// Sets `models` (and, when given, `default_model`) of the provider row `provider_id` and
// its `updated_at`. A missing row is not created. `what` names the provider in the
// messages "failed to marshal %s models: %w" and "failed to update %s models: %w".
base::Status SetProviderModels(Tx& tx, std::string_view provider_id, std::string_view what,
                               const std::vector<std::string>& models,
                               std::optional<std::string_view> default_model = std::nullopt);

// Moves the provider row's chosen model and the provider's stored sessions off retired
// model names onto `replacement`. The errors are wrapped in `row_message` and
// `sessions_message` respectively.
base::Status RepointRetiredModels(Tx& tx, std::string_view provider_id,
                                  const std::vector<std::string>& retired, std::string_view replacement,
                                  std::string_view row_message, std::string_view sessions_message);

// Inserts one connector of the catalogue with `is_active` 1, unless its slug exists.
base::Status InsertConnectorIfMissing(Tx& tx, std::string_view slug);

// ---- Users and ownership (migrations_schema_users.cpp) --------------------------------
base::Status AddUsersAvatarID(Tx& tx, const MigrationPrint& print);             // 1
base::Status AddMessagesUserID(Tx& tx, const MigrationPrint& print);            // 2
base::Status AddSessionsOwnerUserID(Tx& tx, const MigrationPrint& print);       // 3
base::Status AddUsersUUID(Tx& tx, const MigrationPrint& print);                 // 7
base::Status AddMessagesUserUUID(Tx& tx, const MigrationPrint& print);          // 5
base::Status AddSessionsOwnerUUID(Tx& tx, const MigrationPrint& print);         // 6

// ---- Tables and columns (migrations_schema_tables.cpp) --------------------------------
base::Status CreateProjectAreas(Tx& tx, const MigrationPrint& print);           // 11
base::Status CreateWorktrees(Tx& tx, const MigrationPrint& print);              // 13
base::Status CreateBackgroundAgents(Tx& tx, const MigrationPrint& print);       // 14
base::Status AddProjectsColor(Tx& tx, const MigrationPrint& print);             // 15
base::Status AddSessionsViewMode(Tx& tx, const MigrationPrint& print);          // 16
base::Status CreateConnectorTables(Tx& tx, const MigrationPrint& print);        // 17
base::Status CreateSessionConnectors(Tx& tx, const MigrationPrint& print);      // 19
base::Status CreateSkillsAndHooks(Tx& tx, const MigrationPrint& print);         // 20
base::Status AddAvatarThemesDisabled(Tx& tx, const MigrationPrint& print);      // 21
base::Status AddOAuthCodeVerifier(Tx& tx, const MigrationPrint& print);         // 23
base::Status AddProjectsDefaultSkillIDs(Tx& tx, const MigrationPrint& print);   // 24
base::Status AddProjectsSystemPrompt(Tx& tx, const MigrationPrint& print);      // 32
base::Status CreateMemories(Tx& tx, const MigrationPrint& print);               // 31
base::Status AddModelSwitchContext(Tx& tx, const MigrationPrint& print);        // 41
base::Status AddModelSwitchPreview(Tx& tx, const MigrationPrint& print);        // 42
base::Status AddBackgroundAgentOutput(Tx& tx, const MigrationPrint& print);     // 44
base::Status migrateVornOAuth(Tx& tx, const MigrationPrint& print);             // 45
base::Status CreateSessionDigests(Tx& tx, const MigrationPrint& print);         // 46
base::Status IndexSessionsUpdatedAt(Tx& tx, const MigrationPrint& print);       // 48
base::Status migrateSkillSourceHash(Tx& tx, const MigrationPrint& print);       // 53

// ---- Data repairs (migrations_data_repairs.cpp, migrations_workspace_trust.cpp) --------
base::Status FixMessageSequences(Tx& tx, const MigrationPrint& print);          // 12
base::Status DeduplicateMessages(Tx& tx, const MigrationPrint& print);          // 26
base::Status migrateRemoveSessionOrphans(Tx& tx, const MigrationPrint& print);  // 47
base::Status migrateHashBearerTokens(Tx& tx, const MigrationPrint& print);      // 49
base::Status migrateReviewProvenance(Tx& tx, const MigrationPrint& print);      // 50
base::Status migrateWorkspaceTrust(Tx& tx, const MigrationPrint& print);        // 51

// ---- Catalogue (catalogue_migrations.cpp, catalogue_connector_migrations.cpp) ---------
base::Status SeedProviders(Tx& tx, const MigrationPrint& print);                // 8
base::Status UpdateDeepSeekModelsV32(Tx& tx, const MigrationPrint& print);      // 9
base::Status AddKimiK25(Tx& tx, const MigrationPrint& print);                   // 10
base::Status SeedConnectors(Tx& tx);                                            // part of 17
base::Status AddHuggingFaceConnector(Tx& tx, const MigrationPrint& print);      // 18
base::Status AddGLM5Models(Tx& tx, const MigrationPrint& print);                // 22
base::Status UpdateGLMModels(Tx& tx, const MigrationPrint& print);              // 25
base::Status AddGiteaConnector(Tx& tx, const MigrationPrint& print);            // 27
base::Status UpdateClaudeOpus47(Tx& tx, const MigrationPrint& print);           // 28
base::Status AddKimiK26(Tx& tx, const MigrationPrint& print);                   // 29
base::Status AddSentryConnector(Tx& tx, const MigrationPrint& print);           // 30
base::Status AddClaudeOpus48(Tx& tx, const MigrationPrint& print);              // 33
base::Status AddClaudeFable5(Tx& tx, const MigrationPrint& print);              // 34
base::Status RebrandVornConnector(Tx& tx, const MigrationPrint& print);         // 35
base::Status AddClaudeOpus5(Tx& tx, const MigrationPrint& print);               // 36
base::Status AddClaudeFable51Sonnet5(Tx& tx, const MigrationPrint& print);      // 37
base::Status AddCodexProvider(Tx& tx, const MigrationPrint& print);             // 38
base::Status SyncKimiGLMModels(Tx& tx, const MigrationPrint& print);            // 39
base::Status SyncDeepSeekModels(Tx& tx, const MigrationPrint& print);           // 40
base::Status AddOpus55RetireCodex52(Tx& tx, const MigrationPrint& print);       // 43
base::Status migrateAddClaudeFable55(Tx& tx, const MigrationPrint& print);      // 52

}  // namespace rezaza::database::steps
