// The repository aggregate: one repository of every kind, all bound to the same Database.
// Server set-up builds one right after opening the database; other components build their
// own wherever they need stored data. An aggregate is cheap to build, carries no state of
// its own beyond the Database (and the connector key that the provider and second-factor
// repositories seal with) and may exist many times at once.
//
//   auto repo = database::NewRepository(*db, connector_key);
//   auto project = RZ_TRY(repo->GetProject(id));          // a forwarder
//   auto slugs = RZ_TRY(repo->Connector.GetSessionConnectorSlugs(session_id));  // a field
//
// Each forwarder has the name, arguments and result of the operation of the named field
// and returns its result unchanged. The connector, skill, hook, memory and vorn
// repositories have no forwarders and are reached through their fields only.
//
// Threads: as safe as the repositories it holds (all are safe from any thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connectors/crypto.h"
#include "database/auth_audit_repository.h"
#include "database/auth_session_repository.h"
#include "database/claude_command_repository.h"
#include "database/command_stats_repository.h"
#include "database/connector_repository.h"
#include "database/handover_repository.h"
#include "database/history_repository.h"
#include "database/hook_repository.h"
#include "database/memory_repository.h"
#include "database/mfa_repository.h"
#include "database/project_repository.h"
#include "database/provider_repository.h"
#include "database/settings_repository.h"
#include "database/shell_command_repository.h"
#include "database/site_project_repository.h"
#include "database/skill_repository.h"
#include "database/terminal_repository.h"
#include "database/user_repository.h"
#include "database/vorn_repository.h"
#include "database/worktree_repository.h"

namespace rezaza::database {

// A declaration is enough, since this class only keeps and hands out a reference. Code that calls
// methods on DB() has to include database/database.h itself.
class Database;

// Groups the repositories so that a component needs only one object for all stored data. Every
// forwarder is a call of its own and no lock is kept from one to the next: between GetProject and
// UpdateProject another thread may write the same project, and the update then replaces that
// write. Steps that must not be separated belong in one method of a repository.
class Repository {
 private:
  // Not owned: the Database has to outlive the aggregate. Being a reference, it also rules out
  // assigning one aggregate to another.
  Database& db_;  // declared first: every field below is bound to it

 public:
  // `key` is the connector key the provider and second-factor repositories seal with.
  Repository(Database& db, const connectors::ConnectorKey& key);

  // The fields, in this order. Some share their name with a record type, so the record
  // types are written qualified in the forwarders below.
  ShellCommandRepository ShellCommand;
  ClaudeCommandRepository ClaudeCommand;
  CommandStatsRepository CommandStats;
  // Keeps its own copy of the connector key, so the key passed to the constructor need not outlive
  // the call.
  ProviderRepository Provider;
  ConnectorRepository Connector;
  SettingsRepository Settings;
  ProjectRepository Project;
  HandoverRepository Handover;
  SiteProjectRepository SiteProject;
  TerminalRepository Terminal;
  // Besides Provider, the only field that is built with the connector key.
  MFARepository MFA;
  UserRepository User;
  AuthAuditRepository AuthAudit;
  SessionRepository Session;  // sign-in sessions of users, not agent sessions
  HistoryRepository History;
  WorktreeRepository Worktree;
  SkillRepository Skill;
  HookRepository Hook;
  MemoryRepository Memory;
  VornRepository Vorn;

  // The Database every field is bound to.
  Database& DB() const { return db_; }

  // ---- ShellCommand, ClaudeCommand, CommandStats ----
  base::Status RecordShellCommand(database::ShellCommand& command) {
    // The command travels as a mutable reference, so whatever the repository sets in it shows in
    // the caller's object. A temporary cannot be passed.
    return ShellCommand.RecordShellCommand(command);
  }
  base::Result<std::vector<database::ShellCommand>> GetShellCommands(const CommandHistoryQuery& query) {
    return ShellCommand.GetShellCommands(query);
  }
  base::Status DeleteAllShellCommands() { return ShellCommand.DeleteAllShellCommands(); }
  base::Status RecordClaudeCommand(database::ClaudeCommand& command) {
    // Mutable for the caller in the same way as RecordShellCommand.
    return ClaudeCommand.RecordClaudeCommand(command);
  }
  base::Result<std::vector<database::ClaudeCommand>> GetClaudeCommands(
      const CommandHistoryQuery& query) {
    // Takes the same query type as GetShellCommands, so one query object can serve both histories.
    return ClaudeCommand.GetClaudeCommands(query);
  }
  base::Status DeleteAllClaudeCommands() { return ClaudeCommand.DeleteAllClaudeCommands(); }
  base::Result<std::vector<CommandStat>> GetCommandStats(std::string_view command_type,
                                                         std::int64_t limit) {
    // The limit is handed on as given; this layer sets no bounds or default.
    return CommandStats.GetCommandStats(command_type, limit);
  }

  // ---- Provider (ListProviders is GetAllProviders) ----
  base::Status SaveProvider(const ProviderConfig& config) { return Provider.SaveProvider(config); }
  base::Result<ProviderConfig> GetProvider(std::string_view provider_id) {
    // The record holds the API key as stored, normally sealed. The plain key comes from
    // Provider.GetProviderAPIKey or Provider.OpenAPIKey, which are reached through the field
    // because they have no forwarder.
    return Provider.GetProvider(provider_id);
  }
  base::Result<std::optional<ProviderConfig>> GetCurrentProvider() {
    // Check the Result first and the optional second: a failed read is an error, while having no
    // current provider is a success with an empty optional.
    return Provider.GetCurrentProvider();
  }
  // Disabled providers are missing from this list, although GetProvider finds them by id.
  base::Result<std::vector<ProviderConfig>> GetAllProviders() { return Provider.GetAllProviders(); }
  // Goes straight to GetAllProviders and passes by ProviderRepository::ListProviders, so a change
  // made to that method alone would not show here.
  base::Result<std::vector<ProviderConfig>> ListProviders() { return Provider.GetAllProviders(); }
  base::Status DeleteProvider(std::string_view provider_id) {
    // GetProvider still finds the provider afterwards, now without a key and with IsConfigured
    // false.
    return Provider.DeleteProvider(provider_id);
  }
  // ListProviders returns the same providers before and after this call, since rows and enabled
  // flags stay. GetCurrentProvider returns an empty optional until a later save marks one.
  base::Status DeleteAllProviders() { return Provider.DeleteAllProviders(); }
  // All five parameters are string views, so swapped arguments compile. The JSON list of models
  // comes second, ahead of the default model and the name.
  base::Status UpdateProviderModels(std::string_view provider_id, std::string_view models,
                                    std::string_view default_model, std::string_view name,
                                    std::string_view description) {
    return Provider.UpdateProviderModels(provider_id, models, default_model, name, description);
  }

  // ---- Settings ----
  base::Result<UserSetting> GetUserSetting(std::string_view key) {
    return Settings.GetUserSetting(key);
  }
  base::Result<std::vector<UserSetting>> GetAllUserSettings() {
    return Settings.GetAllUserSettings();
  }
  base::Status SetUserSetting(const UserSetting& setting) { return Settings.SetUserSetting(setting); }
  base::Status DeleteUserSetting(std::string_view key) { return Settings.DeleteUserSetting(key); }

  // ---- Project ----
  base::Status CreateProject(const database::Project& project) {
    // The record is const and does not receive the times the database sets. Read the project back
    // with GetProject where they are needed.
    return Project.CreateProject(project);
  }
  // A project that does not exist is an error here, not an empty value; only the cause, the
  // no-rows error, sets it apart from a failed read.
  base::Result<database::Project> GetProject(std::string_view id) { return Project.GetProject(id); }
  base::Result<database::Project> GetProjectByPath(std::string_view path) {
    // The path is compared as text, without any normalizing: a project stored under /srv/app is
    // not found as /srv/app/.
    return Project.GetProjectByPath(path);
  }
  // Includes inactive projects; GetActiveProjects gives the same order without them.
  base::Result<std::vector<database::Project>> GetAllProjects() { return Project.GetAllProjects(); }
  base::Result<std::vector<database::Project>> GetActiveProjects() {
    // A project left out here because it is inactive can still be read by id or by path.
    return Project.GetActiveProjects();
  }
  base::Status UpdateProject(const database::Project& project) {
    // Pass a complete record, best one read with GetProject and then changed. A field left at its
    // default is written as well and replaces the stored value.
    return Project.UpdateProject(project);
  }
  // GetProjectStats still returns figures for the id afterwards, because it reads the agent
  // session tables and never the projects table.
  base::Status DeleteProject(std::string_view id) { return Project.DeleteProject(id); }
  base::Result<ProjectStats> GetProjectStats(std::string_view project_id) {
    // An unknown id is no error: the counts, the cost and the average are 0 and LastActivity is
    // empty. Use GetProject to learn whether the project exists.
    return Project.GetProjectStats(project_id);
  }
  // The project has to be stored before its areas, and area.ID must be filled in by the caller, as
  // the insert takes it from the record.
  base::Status CreateProjectArea(const ProjectArea& area) { return Project.CreateProjectArea(area); }
  base::Result<ProjectArea> GetProjectArea(std::string_view id) { return Project.GetProjectArea(id); }
  base::Result<std::vector<ProjectArea>> GetProjectAreas(std::string_view project_id) {
    // An empty list can mean a project without areas or an unknown project id; the result does not
    // tell them apart.
    return Project.GetProjectAreas(project_id);
  }
  // The whole record is written except for its id, project and times, so start from one read with
  // GetProjectArea.
  base::Status UpdateProjectArea(const ProjectArea& area) { return Project.UpdateProjectArea(area); }
  base::Status DeleteProjectArea(std::string_view id) { return Project.DeleteProjectArea(id); }

  // ---- Handover ----
  base::Status CreateHandover(const AgentHandover& handover) {
    return Handover.CreateHandover(handover);
  }
  base::Result<AgentHandover> GetHandoverByToken(std::string_view token) {
    return Handover.GetHandoverByToken(token);
  }
  base::Status ConsumeHandover(std::string_view token, std::string_view session_id) {
    // Token first, session id second; both are string views, so the compiler does not notice a
    // swap.
    return Handover.ConsumeHandover(token, session_id);
  }
  base::Result<std::int64_t> CleanupExpiredHandovers() { return Handover.CleanupExpiredHandovers(); }
  base::Result<std::vector<AgentHandover>> GetHandoversBySourceSession(std::string_view session_id) {
    return Handover.GetHandoversBySourceSession(session_id);
  }

  // ---- SiteProject ----
  base::Status CreateSiteProject(const database::SiteProject* project) {
    // The project comes by pointer and is handed on as it is, without a look at it in this layer.
    return SiteProject.CreateSiteProject(project);
  }
  base::Result<std::optional<database::SiteProject>> GetSiteProject(std::string_view id) {
    // Unlike GetProject, this result has an optional inside, so test for an error first and for a
    // value after that.
    return SiteProject.GetSiteProject(id);
  }
  base::Result<std::vector<database::SiteProject>> ListSiteProjects(int limit, int offset) {
    // Limit comes before offset, and both are plain int here, while the audit log readers below
    // take 64-bit values.
    return SiteProject.ListSiteProjects(limit, offset);
  }
  base::Status UpdateSiteProject(const database::SiteProject* project) {
    return SiteProject.UpdateSiteProject(project);
  }
  base::Status DeleteSiteProject(std::string_view id) { return SiteProject.DeleteSiteProject(id); }
  // The step is not const, unlike in UpdateSiteStep, so the repository can write into the caller's
  // object.
  base::Status CreateSiteStep(SiteStep* step) { return SiteProject.CreateSiteStep(step); }
  base::Result<std::vector<SiteStep>> GetSiteSteps(std::string_view project_id) {
    return SiteProject.GetSiteSteps(project_id);
  }
  base::Status UpdateSiteStep(const SiteStep* step) { return SiteProject.UpdateSiteStep(step); }
  base::Status SaveSiteArtifact(SiteArtifact* artifact) {
    // The artifact is mutable too; do not share it with another thread during the call.
    return SiteProject.SaveSiteArtifact(artifact);
  }
  base::Result<std::vector<SiteArtifact>> GetSiteArtifacts(std::string_view project_id) {
    return SiteProject.GetSiteArtifacts(project_id);
  }
  base::Result<std::optional<SiteArtifact>> GetSiteArtifact(std::int64_t id) {
    // Takes the number of a single artifact, whereas GetSiteArtifacts takes the text id of the
    // project.
    return SiteProject.GetSiteArtifact(id);
  }
  base::Status CacheLandingPageTemplate(const AvailableTemplate* tmpl) {
    return SiteProject.CacheLandingPageTemplate(tmpl);
  }
  base::Result<std::vector<AvailableTemplate>> GetLandingPageTemplates(int limit) {
    return SiteProject.GetLandingPageTemplates(limit);
  }
  base::Result<std::vector<AvatarTheme>> GetAvatarThemes() { return SiteProject.GetAvatarThemes(); }
  base::Result<AvatarThemeDetail> GetAvatarTheme(std::int64_t theme_id) {
    // Returns AvatarThemeDetail, a different type from the AvatarTheme entries that
    // GetAvatarThemes lists.
    return SiteProject.GetAvatarTheme(theme_id);
  }
  base::Result<std::vector<Avatar>> GetThemeAvatars(std::int64_t theme_id) {
    // Expects a theme id. GetAvatarByID expects an avatar id, and as both are 64-bit integers the
    // compiler cannot catch a mix-up.
    return SiteProject.GetThemeAvatars(theme_id);
  }
  base::Status DeleteAvatarTheme(std::int64_t theme_id) {
    return SiteProject.DeleteAvatarTheme(theme_id);
  }
  // The theme is passed as a mutable reference, while UpdateAvatarTheme takes it as const.
  base::Status CreateAvatarTheme(AvatarTheme& theme) { return SiteProject.CreateAvatarTheme(theme); }
  base::Status CreateAvatar(Avatar& avatar) { return SiteProject.CreateAvatar(avatar); }
  base::Status UpdateAvatarTheme(const AvatarTheme& theme) {
    return SiteProject.UpdateAvatarTheme(theme);
  }
  base::Result<Avatar> GetAvatarByID(std::int64_t avatar_id) {
    return SiteProject.GetAvatarByID(avatar_id);
  }
  base::Status DeleteAvatar(std::int64_t avatar_id) { return SiteProject.DeleteAvatar(avatar_id); }
  base::Status UpdateAvatar(std::int64_t avatar_id, std::string_view name) {
    return SiteProject.UpdateAvatar(avatar_id, name);
  }
  base::Status SetAvatarThemeDisabled(std::int64_t theme_id, bool disabled) {
    return SiteProject.SetAvatarThemeDisabled(theme_id, disabled);
  }

  // ---- Terminal ----
  base::Status SaveTerminalSession(std::string_view id, std::string_view agent_session_id,
                                   std::string_view shell, std::string_view working_directory,
                                   int rows, int cols) {
    // Four string views in a row and then two ints: the order matters and the types do not check
    // it. Rows come before columns, so a terminal 80 columns wide and 24 rows high is passed as
    // 24, 80.
    return Terminal.SaveTerminalSession(id, agent_session_id, shell, working_directory, rows, cols);
  }
  base::Result<TerminalSession> GetTerminalSession(std::string_view id) {
    return Terminal.GetTerminalSession(id);
  }
  base::Result<std::vector<TerminalSession>> ListTerminalsByAgent(std::string_view agent_session_id) {
    // The argument is the id of the agent session, not the id of a terminal as in
    // GetTerminalSession.
    return Terminal.ListTerminalsByAgent(agent_session_id);
  }
  base::Result<std::vector<TerminalSession>> GetActiveTerminalsByAgent(
      std::string_view agent_session_id) {
    return Terminal.GetActiveTerminalsByAgent(agent_session_id);
  }
  base::Status UpdateTerminalActivity(std::string_view id) {
    return Terminal.UpdateTerminalActivity(id);
  }
  base::Status UpdateTerminalEnd(std::string_view id, std::optional<std::int64_t> exit_code) {
    // An empty exit_code is not the same as 0. Pass std::nullopt when no code is known, so that it
    // cannot be read as an exit with code 0.
    return Terminal.UpdateTerminalEnd(id, exit_code);
  }
  base::Status RecordTerminalCommand(std::string_view terminal_id, std::string_view command) {
    return Terminal.RecordTerminalCommand(terminal_id, command);
  }
  base::Result<std::vector<std::string>> GetTerminalCommandHistory(std::string_view terminal_id,
                                                                   int limit) {
    // Gives the commands as bare strings, so any other detail of an entry is not available through
    // this call.
    return Terminal.GetTerminalCommandHistory(terminal_id, limit);
  }
  base::Result<TerminalStats> GetTerminalStats() { return Terminal.GetTerminalStats(); }
  base::Status DeleteTerminalSession(std::string_view id) {
    return Terminal.DeleteTerminalSession(id);
  }

  // ---- MFA ----
  base::Status SaveMFAConfig(const MFAConfig& config) { return MFA.SaveMFAConfig(config); }
  base::Result<std::optional<MFAConfig>> GetMFAConfig(std::string_view username) {
    // Both layers need a test before the configuration is used: the Result for an error, then the
    // optional for a value.
    return MFA.GetMFAConfig(username);
  }
  base::Status DisableMFAForUser(std::string_view username) {
    return MFA.DisableMFAForUser(username);
  }
  base::Status LogMFAAudit(const MFAAuditLog& entry) { return MFA.LogMFAAudit(entry); }
  base::Result<std::vector<MFAAuditLog>> GetMFAAuditLog(std::string_view username,
                                                        std::int64_t limit, std::int64_t offset) {
    // Limit comes before offset. With 50 entries to a page, the third page is limit 50 and offset
    // 100.
    return MFA.GetMFAAuditLog(username, limit, offset);
  }
  base::Status SaveMFATemporaryToken(const MFATemporaryToken& token) {
    return MFA.SaveMFATemporaryToken(token);
  }
  base::Result<std::optional<MFATemporaryToken>> GetMFATemporaryToken(std::string_view token) {
    return MFA.GetMFATemporaryToken(token);
  }
  base::Status UpdateMFATemporaryToken(const MFATemporaryToken& token) {
    // Takes the whole token record, while reading and deleting need only the token text.
    return MFA.UpdateMFATemporaryToken(token);
  }
  base::Status DeleteMFATemporaryToken(std::string_view token) {
    return MFA.DeleteMFATemporaryToken(token);
  }
  base::Status DeleteExpiredMFATemporaryTokens() { return MFA.DeleteExpiredMFATemporaryTokens(); }
  // The figures come in a std::map, so a loop over them runs in the order of their names.
  base::Result<std::map<std::string, std::int64_t>> GetMFAStats() { return MFA.GetMFAStats(); }

  // ---- User ----
  base::Status CreateUser(const DBUser& user) { return User.CreateUser(user); }
  base::Result<std::optional<DBUser>> GetUser(std::string_view username) {
    return User.GetUser(username);
  }
  base::Result<std::optional<DBUser>> GetUserByIDOrUsername(std::string_view value) {
    // One string stands for either kind of key, so the caller need not know which of the two it
    // holds.
    return User.GetUserByIDOrUsername(value);
  }
  base::Result<std::vector<DBUser>> ListUsers() { return User.ListUsers(); }
  base::Status UpdateUserPassword(std::string_view username, std::string_view password_hash) {
    // This layer does no hashing: the caller passes the finished hash, never the plain password.
    return User.UpdateUserPassword(username, password_hash);
  }
  base::Status UpdateUserAvatar(std::string_view username, std::optional<std::int64_t> avatar_id) {
    // The avatar id is optional, and std::nullopt is a different argument from the id 0.
    return User.UpdateUserAvatar(username, avatar_id);
  }
  base::Status SetUserAdmin(std::string_view username, bool is_admin) {
    return User.SetUserAdmin(username, is_admin);
  }
  base::Status DeleteUser(std::string_view username) { return User.DeleteUser(username); }
  base::Result<std::optional<DBUser>> FindUserByOAuthID(std::string_view provider,
                                                        std::string_view provider_user_id) {
    // The provider comes first and the user's id at that provider second.
    return User.FindUserByOAuthID(provider, provider_user_id);
  }
  base::Result<std::optional<DBUser>> FindUserByEmail(std::string_view email) {
    return User.FindUserByEmail(email);
  }

  // ---- AuthAudit, Session, History ----
  base::Status LogAuthAudit(AuthAuditLog& entry) { return AuthAudit.LogAuthAudit(entry); }
  base::Result<std::vector<AuthAuditLog>> ListAuthAuditLogs(std::int64_t limit,
                                                            std::int64_t offset) {
    // Takes limit and offset in the same order and with the same width as GetMFAAuditLog, but no
    // username to narrow the list.
    return AuthAudit.ListAuthAuditLogs(limit, offset);
  }
  base::Status CreateSession(const DBSession& session) { return Session.CreateSession(session); }
  base::Result<std::optional<DBSession>> GetSession(std::string_view token_hash) {
    // Looks the session up by the hash of its token, so the caller has to hash the token in the
    // same way as for CreateSession.
    return Session.GetSession(token_hash);
  }
  base::Result<std::vector<DBSession>> ListValidSessions() { return Session.ListValidSessions(); }
  // Takes the token hash as well, not the token.
  base::Status DeleteSession(std::string_view token_hash) { return Session.DeleteSession(token_hash); }
  base::Status CleanupExpiredSessions() { return Session.CleanupExpiredSessions(); }
  // Takes no argument, so the call cannot be narrowed to one user or project.
  base::Status DeleteAllHistory() { return History.DeleteAllHistory(); }

  // ---- Worktree ----
  base::Status CreateWorktree(const database::Worktree& worktree) {
    return Worktree.CreateWorktree(worktree);
  }
  base::Result<database::Worktree> GetWorktree(std::string_view id) { return Worktree.GetWorktree(id); }
  base::Result<database::Worktree> GetWorktreeBySessionID(std::string_view session_id) {
    // Expects a session id, while GetWorktree expects the id of the worktree itself; both are
    // string views.
    return Worktree.GetWorktreeBySessionID(session_id);
  }
  base::Result<std::vector<database::Worktree>> GetProjectWorktrees(std::string_view project_id) {
    // Returns full records in a list, so a caller needs no GetWorktree call for each of them.
    return Worktree.GetProjectWorktrees(project_id);
  }
  // No forwarder here deletes a single worktree record; the records go when their project is
  // deleted.
  base::Status MarkWorktreeRemoved(std::string_view id) { return Worktree.MarkWorktreeRemoved(id); }
};

// A new aggregate whose repositories are all bound to `db`; `key` is the connector key the
// provider and second-factor repositories seal with. Cannot fail and touches no data.
std::unique_ptr<Repository> NewRepository(Database& db, const connectors::ConnectorKey& key);

}  // namespace rezaza::database
