#include "database/migrations/migration_list.h"

#include "database/migrations/migration_steps.h"

namespace rezaza::database::migrations {
namespace {

// The order of this table is the order of application on every file.
constexpr Migration kMigrations[] = {
    {1, "Add avatar_id column to users table", steps::AddUsersAvatarID},
    {2, "Add user_id column to agent_messages table for multi-user support", steps::AddMessagesUserID},
    {3, "Add owner_user_id to agent_sessions for multi-user session ownership tracking",
     steps::AddSessionsOwnerUserID},
    {7, "Add UUID id column to users table for proper user identification", steps::AddUsersUUID},
    {5, "Add user_uuid column to agent_messages for UUID-based user references", steps::AddMessagesUserUUID},
    {6, "Add owner_uuid column to agent_sessions for UUID-based owner references", steps::AddSessionsOwnerUUID},
    {8, "Add provider metadata columns and seed from providers.json", steps::SeedProviders},
    {9, "Update DeepSeek models to include V3.2-Speciale", steps::UpdateDeepSeekModelsV32},
    {10, "Add Kimi K2.5 model with vision support", steps::AddKimiK25},
    {11, "Create project_areas table", steps::CreateProjectAreas},
    {13, "Create worktrees table for git worktree management", steps::CreateWorktrees},
    {14, "Create background_agents table for persisting subagent state", steps::CreateBackgroundAgents},
    {12, "Fix agent message sequences (one-time)", steps::FixMessageSequences},
    {15, "Add color column to projects table", steps::AddProjectsColor},
    {16, "Add view_mode column to agent_sessions table", steps::AddSessionsViewMode},
    {17, "Create connector_definitions and user_connections tables", steps::CreateConnectorTables},
    {18, "Add Hugging Face connector", steps::AddHuggingFaceConnector},
    {19, "Create session_connectors junction table for hot-pluggable connector access",
     steps::CreateSessionConnectors},
    {20, "Create skills and hook_executions tables for skills & hooks system", steps::CreateSkillsAndHooks},
    {21, "Add disabled column to avatar_themes for hiding built-in themes", steps::AddAvatarThemesDisabled},
    {22, "Add GLM-5 and GLM-5.1 models", steps::AddGLM5Models},
    {23, "Add PKCE code_verifier column to oauth_state_tokens", steps::AddOAuthCodeVerifier},
    {25, "Update GLM models to include glm-5-turbo, glm-4.7, glm-4.7-flash, glm-4.5", steps::UpdateGLMModels},
    {24, "Add default_skill_ids column to projects table", steps::AddProjectsDefaultSkillIDs},
    {26, "Add unique constraint on agent_messages(session_id, sequence, role) to prevent duplicates",
     steps::DeduplicateMessages},
    {27, "Add Gitea connector definition", steps::AddGiteaConnector},
    {28, "Update Claude models with Opus 4.7, Sonnet 4.6, and Opus 4.6", steps::UpdateClaudeOpus47},
    {29, "Add Kimi K2.6 model", steps::AddKimiK26},
    {30, "Add Sentry connector", steps::AddSentryConnector},
    {32, "Add system_prompt column to projects table", steps::AddProjectsSystemPrompt},
    {31, "Create memories table for Memory Palace", steps::CreateMemories},
    {33, "Add claude-opus-4-8 to Anthropic models", steps::AddClaudeOpus48},
    {34, "Add claude-fable-5 to Anthropic models", steps::AddClaudeFable5},
    {35, "Rebrand vornex connector to vorn", steps::RebrandVornConnector},
    {36, "Add claude-opus-5 to Anthropic models", steps::AddClaudeOpus5},
    {37, "Add claude-fable-5-1 and claude-sonnet-5 to Anthropic models", steps::AddClaudeFable51Sonnet5},
    {38, "Add OpenAI Codex provider", steps::AddCodexProvider},
    {39, "Sync Kimi and GLM models with the providers' live model lists", steps::SyncKimiGLMModels},
    {40, "Sync DeepSeek models with the provider's live model list", steps::SyncDeepSeekModels},
    {41, "Preserve message attribution and model switch context", steps::AddModelSwitchContext},
    {42, "Allow a provisional model switch context preview before the first request",
     steps::AddModelSwitchPreview},
    {43, "Add Claude Opus 5.5 and GPT-6 Sol/Luna; retire gpt-5.2-codex", steps::AddOpus55RetireCodex52},
    {44, "Keep subagent output, nesting and launch mode on background_agents", steps::AddBackgroundAgentOutput},
    {45, "Add vorn OAuth connections (MCP over OAuth, no API keys)", steps::migrateVornOAuth},
    {46, "Cache AI summaries and tags of agent sessions for the overview", steps::CreateSessionDigests},
    {47, "Remove rows orphaned by deleted agent sessions; drop redundant agent_messages indexes",
     steps::migrateRemoveSessionOrphans},
    {48, "Index agent_sessions by updated_at for the unfiltered session list", steps::IndexSessionsUpdatedAt},
    {49, "Store bearer tokens (user sessions, MFA login tokens, handover tokens) as SHA-256 hashes",
     steps::migrateHashBearerTokens},
    {50, "Track who wrote memories and skills; agent-written ones wait for user review",
     steps::migrateReviewProvenance},
    {51, "Add trusted_workspaces; grandfather folders that already ran sessions", steps::migrateWorkspaceTrust},
    {52, "Add Claude Fable 5.5 to Anthropic models", steps::migrateAddClaudeFable55},
    {53, "Remember the content hash of skill files so discovered skills go through review",
     steps::migrateSkillSourceHash},
    {54, "Record who started each site project so only that user reaches it", steps::migrateSiteProjectOwner},
    {55, "Drop the agent_messages sequence index that the unique sequence index already serves",
     steps::migrateDropMessageSequenceIndex},
};

static_assert(std::size(kMigrations) == 54);

}  // namespace

std::span<const Migration> MigrationList() { return kMigrations; }

}  // namespace rezaza::database::migrations
