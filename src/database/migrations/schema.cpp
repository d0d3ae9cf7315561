#include "database/migrations/schema.h"

namespace rezaza::database::migrations {

// No index here may use a column that a migration adds: on an old file this text runs
// before the migrations, and such a column would not exist yet.
const std::string_view kBaseSchema = R"SQL(
-- Command history

CREATE TABLE IF NOT EXISTS shell_commands (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id TEXT NOT NULL,
    session_name TEXT,
    command TEXT NOT NULL,
    description TEXT,
    working_directory TEXT,
    git_branch TEXT,
    model_provider TEXT,
    model_name TEXT,
    exit_code INTEGER,
    stdout TEXT,
    stderr TEXT,
    duration_ms INTEGER,
    executed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_shell_commands_conversation ON shell_commands(conversation_id, executed_at DESC);
CREATE INDEX IF NOT EXISTS idx_shell_commands_executed_at ON shell_commands(executed_at DESC);
CREATE INDEX IF NOT EXISTS idx_shell_commands_model ON shell_commands(model_provider, model_name);

CREATE TABLE IF NOT EXISTS claude_commands (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id TEXT NOT NULL,
    session_name TEXT,
    tool_name TEXT NOT NULL,
    parameters TEXT,
    result TEXT,
    working_directory TEXT,
    git_branch TEXT,
    model_provider TEXT,
    model_name TEXT,
    success BOOLEAN DEFAULT 1,
    error_message TEXT,
    duration_ms INTEGER,
    executed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_claude_commands_conversation ON claude_commands(conversation_id, executed_at DESC);
CREATE INDEX IF NOT EXISTS idx_claude_commands_executed_at ON claude_commands(executed_at DESC);
CREATE INDEX IF NOT EXISTS idx_claude_commands_tool ON claude_commands(tool_name, executed_at DESC);
CREATE INDEX IF NOT EXISTS idx_claude_commands_model ON claude_commands(model_provider, model_name);

CREATE TABLE IF NOT EXISTS command_stats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    command_type TEXT NOT NULL,
    command_name TEXT NOT NULL,
    execution_count INTEGER DEFAULT 0,
    success_count INTEGER DEFAULT 0,
    failure_count INTEGER DEFAULT 0,
    avg_duration_ms INTEGER DEFAULT 0,
    last_executed_at TIMESTAMP,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(command_type, command_name)
);
CREATE INDEX IF NOT EXISTS idx_command_stats_type_name ON command_stats(command_type, command_name);

-- Providers and settings

CREATE TABLE IF NOT EXISTS providers (
    provider_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    icon TEXT,
    base_url TEXT,
    models TEXT,
    default_model TEXT,
    description TEXT,
    enabled BOOLEAN DEFAULT 1,
    api_key TEXT,
    custom_url TEXT,
    model_name TEXT,
    is_current BOOLEAN DEFAULT 0,
    is_configured BOOLEAN DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_providers_is_current ON providers(is_current) WHERE is_current = 1;

CREATE TABLE IF NOT EXISTS user_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    value_type TEXT DEFAULT 'string',
    description TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
INSERT OR IGNORE INTO user_settings (key, value, value_type, description) VALUES
    ('diff_display_location', 'chat', 'string', 'Where to display file diffs: "chat" or "options"'),
    ('default_clone_path', '~/projects', 'string', 'Default directory for cloning repositories'),
    ('whisper_model', 'base', 'string', 'Whisper model size for transcription: tiny, base, small, medium, large'),
    ('github_organization', '', 'string', 'Default GitHub organization for repository searches'),
    ('auto_tag_sessions', 'true', 'boolean', 'Automatically generate session tags using in-browser LLM (WebLLM) after 3 messages');

-- Projects

CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    description TEXT,
    default_model TEXT,
    default_provider TEXT,
    settings TEXT,
    color TEXT,
    system_prompt TEXT DEFAULT '',
    is_active BOOLEAN DEFAULT 1,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_projects_path ON projects(path);
CREATE INDEX IF NOT EXISTS idx_projects_is_active ON projects(is_active) WHERE is_active = 1;
CREATE INDEX IF NOT EXISTS idx_projects_created ON projects(created_at DESC);

CREATE TABLE IF NOT EXISTS project_areas (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    icon TEXT,
    color TEXT,
    description TEXT,
    context_prompt TEXT,
    include_patterns TEXT,
    exclude_patterns TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_project_areas_project ON project_areas(project_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_project_areas_name ON project_areas(project_id, name);

-- Avatars

CREATE TABLE IF NOT EXISTS avatar_themes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    is_builtin BOOLEAN DEFAULT 1,
    disabled BOOLEAN DEFAULT 0,
    avatar_count INTEGER DEFAULT 0,
    representative_avatar_id INTEGER REFERENCES avatars(id) ON DELETE SET NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_avatar_themes_name ON avatar_themes(name);
CREATE INDEX IF NOT EXISTS idx_avatar_themes_builtin ON avatar_themes(is_builtin) WHERE is_builtin = 1;

CREATE TABLE IF NOT EXISTS avatars (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    theme_id INTEGER NOT NULL REFERENCES avatar_themes(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'preset',
    image_path TEXT,
    image_url TEXT,
    style TEXT,
    seed TEXT,
    color TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(theme_id, name)
);
CREATE INDEX IF NOT EXISTS idx_avatars_theme ON avatars(theme_id);
CREATE INDEX IF NOT EXISTS idx_avatars_name ON avatars(name);

-- Agent sessions and handovers

CREATE TABLE IF NOT EXISTS agent_sessions (
    id TEXT PRIMARY KEY,
    status TEXT NOT NULL DEFAULT 'idle',
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    ended_at TIMESTAMP,
    message_count INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0.0,
    num_turns INTEGER NOT NULL DEFAULT 0,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    model_name TEXT,
    claude_session_id TEXT,
    git_branch TEXT,
    options TEXT,
    parent_session_id TEXT REFERENCES agent_sessions(id) ON DELETE SET NULL,
    context_summary TEXT,
    provider TEXT NOT NULL DEFAULT 'claude',
    project_id TEXT,
    selected_avatar_id INTEGER REFERENCES avatars(id) ON DELETE SET NULL,
    CONSTRAINT status_check CHECK (status IN ('idle', 'active', 'processing', 'error', 'ended'))
);
CREATE INDEX IF NOT EXISTS idx_agent_sessions_status ON agent_sessions(status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_sessions_created ON agent_sessions(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_sessions_ended ON agent_sessions(ended_at DESC) WHERE ended_at IS NOT NULL;

CREATE TABLE IF NOT EXISTS agent_messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,
    sequence INTEGER NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    thinking_content TEXT,
    tool_uses TEXT,
    timestamp TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    tokens_used INTEGER DEFAULT 0,
    CONSTRAINT role_check CHECK (role IN ('user', 'assistant', 'system'))
);

CREATE TABLE IF NOT EXISTS agent_handovers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    handover_token TEXT NOT NULL UNIQUE,
    source_session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,
    target_session_id TEXT REFERENCES agent_sessions(id) ON DELETE SET NULL,
    handover_data TEXT NOT NULL,
    handover_note TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires_at TIMESTAMP NOT NULL,
    consumed_at TIMESTAMP,
    consumed_by_session TEXT REFERENCES agent_sessions(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_handovers_token ON agent_handovers(handover_token);
CREATE INDEX IF NOT EXISTS idx_agent_handovers_source ON agent_handovers(source_session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_handovers_target ON agent_handovers(target_session_id) WHERE target_session_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_agent_handovers_expires ON agent_handovers(expires_at) WHERE consumed_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_agent_handovers_created ON agent_handovers(created_at DESC);

-- Site generator

CREATE TABLE IF NOT EXISTS site_projects (
    id TEXT PRIMARY KEY,
    user_description TEXT NOT NULL,
    category TEXT,
    style_preferences TEXT,
    additional_notes TEXT,
    provider TEXT NOT NULL DEFAULT 'claude',
    model TEXT NOT NULL DEFAULT 'sonnet',
    status TEXT NOT NULL DEFAULT 'planning',
    current_step TEXT,
    orchestrator_plan TEXT,
    workspace_path TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    completed_at TIMESTAMP,
    error_message TEXT,
    CONSTRAINT status_check CHECK (status IN ('planning', 'running', 'completed', 'failed', 'paused', 'retrying'))
);
CREATE INDEX IF NOT EXISTS idx_site_projects_status ON site_projects(status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_site_projects_created ON site_projects(created_at DESC);

CREATE TABLE IF NOT EXISTS site_steps (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL REFERENCES site_projects(id) ON DELETE CASCADE,
    step_number INTEGER NOT NULL,
    specialist_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    input_data TEXT,
    output_data TEXT,
    agent_session_id TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    started_at TIMESTAMP,
    completed_at TIMESTAMP,
    error_message TEXT,
    CONSTRAINT status_check CHECK (status IN ('pending', 'running', 'completed', 'failed', 'skipped'))
);
CREATE INDEX IF NOT EXISTS idx_site_steps_project ON site_steps(project_id, step_number ASC);
CREATE INDEX IF NOT EXISTS idx_site_steps_status ON site_steps(project_id, status) WHERE status IN ('pending', 'running');

CREATE TABLE IF NOT EXISTS site_artifacts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL REFERENCES site_projects(id) ON DELETE CASCADE,
    step_id INTEGER NOT NULL REFERENCES site_steps(id) ON DELETE CASCADE,
    artifact_type TEXT NOT NULL,
    filename TEXT NOT NULL,
    content TEXT,
    file_path TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_site_artifacts_project ON site_artifacts(project_id);
CREATE INDEX IF NOT EXISTS idx_site_artifacts_step ON site_artifacts(step_id);

CREATE TABLE IF NOT EXISTS available_templates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    github_url TEXT NOT NULL UNIQUE,
    template_name TEXT NOT NULL,
    description TEXT,
    preview_image_url TEXT,
    categories TEXT,
    last_cached_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_available_templates_created ON available_templates(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_available_templates_cached ON available_templates(last_cached_at DESC);

CREATE TABLE IF NOT EXISTS site_error_logs (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES site_projects(id) ON DELETE CASCADE,
    step_number INTEGER,
    specialist TEXT,
    error_code TEXT NOT NULL,
    error_message TEXT NOT NULL,
    stack_trace TEXT,
    context TEXT,
    retryable BOOLEAN DEFAULT 0,
    suggestion TEXT,
    user_message TEXT,
    log_level TEXT DEFAULT 'ERROR',
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_site_error_logs_project ON site_error_logs(project_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_site_error_logs_code ON site_error_logs(error_code, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_site_error_logs_specialist ON site_error_logs(specialist, created_at DESC);

CREATE TABLE IF NOT EXISTS site_operation_logs (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES site_projects(id) ON DELETE CASCADE,
    step_number INTEGER,
    specialist TEXT,
    operation TEXT NOT NULL,
    message TEXT NOT NULL,
    context TEXT,
    duration_ms INTEGER,
    log_level TEXT DEFAULT 'INFO',
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_site_operation_logs_project ON site_operation_logs(project_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_site_operation_logs_step ON site_operation_logs(project_id, step_number, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_site_operation_logs_operation ON site_operation_logs(operation, created_at DESC);

CREATE TABLE IF NOT EXISTS site_retry_tracking (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id TEXT NOT NULL REFERENCES site_projects(id) ON DELETE CASCADE,
    step_number INTEGER NOT NULL,
    specialist TEXT NOT NULL,
    attempt_number INTEGER NOT NULL,
    error_code TEXT,
    error_message TEXT,
    backoff_ms INTEGER,
    success BOOLEAN DEFAULT 0,
    timestamp TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_site_retry_tracking_project ON site_retry_tracking(project_id, step_number ASC);
CREATE INDEX IF NOT EXISTS idx_site_retry_tracking_specialist ON site_retry_tracking(specialist, attempt_number ASC);
CREATE INDEX IF NOT EXISTS idx_site_retry_tracking_timestamp ON site_retry_tracking(timestamp DESC);

-- Sandbox apps and terminals

CREATE TABLE IF NOT EXISTS sandbox_apps (
    name TEXT PRIMARY KEY,
    port INTEGER NOT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS terminal_sessions (
    id TEXT PRIMARY KEY,
    agent_session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,
    shell TEXT NOT NULL,
    working_directory TEXT NOT NULL,
    started_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    ended_at TIMESTAMP,
    exit_code INTEGER,
    rows INTEGER DEFAULT 24,
    cols INTEGER DEFAULT 80,
    last_activity_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_terminal_sessions_agent_id ON terminal_sessions(agent_session_id);
CREATE INDEX IF NOT EXISTS idx_terminal_sessions_active ON terminal_sessions(agent_session_id) WHERE ended_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_terminal_sessions_created ON terminal_sessions(started_at DESC);

CREATE TABLE IF NOT EXISTS terminal_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    terminal_session_id TEXT NOT NULL REFERENCES terminal_sessions(id) ON DELETE CASCADE,
    command TEXT NOT NULL,
    executed_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_terminal_history_session ON terminal_history(terminal_session_id, executed_at DESC);
CREATE INDEX IF NOT EXISTS idx_terminal_history_executed ON terminal_history(executed_at DESC);

-- Users and sign-in

CREATE TABLE IF NOT EXISTS users (
    username TEXT PRIMARY KEY,
    password_hash TEXT,
    email TEXT UNIQUE,
    auth_method TEXT DEFAULT 'password',
    oauth_provider_id TEXT,
    oauth_provider TEXT,
    is_admin BOOLEAN DEFAULT 0,
    allowed BOOLEAN,
    avatar_id INTEGER REFERENCES avatars(id) ON DELETE SET NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_users_is_admin ON users(is_admin) WHERE is_admin = 1;

CREATE TABLE IF NOT EXISTS user_sessions (
    token TEXT PRIMARY KEY,
    username TEXT NOT NULL REFERENCES users(username) ON DELETE CASCADE,
    expires_at TIMESTAMP NOT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_user_sessions_username ON user_sessions(username, expires_at DESC);
CREATE INDEX IF NOT EXISTS idx_user_sessions_expires ON user_sessions(expires_at);

CREATE TABLE IF NOT EXISTS user_mfa_config (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE REFERENCES users(username) ON DELETE CASCADE,
    is_enabled BOOLEAN DEFAULT 0,
    totp_secret TEXT,
    totp_secret_iv TEXT,
    backup_codes TEXT,
    mfa_enabled_at TIMESTAMP,
    last_verified_at TIMESTAMP,
    last_verification_method TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_user_mfa_config_username ON user_mfa_config(username);
CREATE INDEX IF NOT EXISTS idx_user_mfa_config_enabled ON user_mfa_config(is_enabled) WHERE is_enabled = 1;

CREATE TABLE IF NOT EXISTS mfa_audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL REFERENCES users(username) ON DELETE CASCADE,
    action TEXT NOT NULL,
    method TEXT,
    success BOOLEAN DEFAULT 1,
    ip_address TEXT,
    user_agent TEXT,
    reason TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_mfa_audit_log_username ON mfa_audit_log(username, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_mfa_audit_log_action ON mfa_audit_log(action, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_mfa_audit_log_success ON mfa_audit_log(success, created_at DESC);

CREATE TABLE IF NOT EXISTS mfa_temporary_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    token TEXT NOT NULL UNIQUE,
    username TEXT NOT NULL REFERENCES users(username) ON DELETE CASCADE,
    token_type TEXT NOT NULL DEFAULT 'login',
    totp_secret TEXT,
    verified BOOLEAN DEFAULT 0,
    attempts INTEGER DEFAULT 0,
    max_attempts INTEGER DEFAULT 5,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires_at TIMESTAMP NOT NULL,
    ip_address TEXT,
    user_agent TEXT
);
CREATE INDEX IF NOT EXISTS idx_mfa_temporary_tokens_token ON mfa_temporary_tokens(token);
CREATE INDEX IF NOT EXISTS idx_mfa_temporary_tokens_username ON mfa_temporary_tokens(username, expires_at DESC);
CREATE INDEX IF NOT EXISTS idx_mfa_temporary_tokens_expires ON mfa_temporary_tokens(expires_at) WHERE verified = 0;

CREATE TABLE IF NOT EXISTS oauth_state_tokens (
    state TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    nonce TEXT NOT NULL,
    code_verifier TEXT DEFAULT '',
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires_at TIMESTAMP NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_oauth_state_tokens_expires ON oauth_state_tokens(expires_at);

CREATE TABLE IF NOT EXISTS auth_audit_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT,
    email TEXT,
    action TEXT NOT NULL,
    reason TEXT,
    ip_address TEXT,
    user_agent TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_auth_audit_logs_username ON auth_audit_logs(username, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_auth_audit_logs_email ON auth_audit_logs(email, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_auth_audit_logs_action ON auth_audit_logs(action, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_auth_audit_logs_created ON auth_audit_logs(created_at DESC);

-- Memories

CREATE TABLE IF NOT EXISTS memories (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    area_id TEXT REFERENCES project_areas(id) ON DELETE SET NULL,
    session_id TEXT REFERENCES agent_sessions(id) ON DELETE SET NULL,
    memory_type TEXT NOT NULL,
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    tags TEXT,
    importance INTEGER NOT NULL DEFAULT 5,
    is_pinned BOOLEAN DEFAULT 0,
    is_archived BOOLEAN DEFAULT 0,
    source TEXT NOT NULL DEFAULT 'user',
    access_count INTEGER DEFAULT 0,
    last_accessed_at TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT memory_type_check CHECK (memory_type IN ('decision', 'pattern', 'gotcha', 'preference', 'architecture', 'convention', 'note')),
    CONSTRAINT source_check CHECK (source IN ('agent', 'user', 'auto'))
);
CREATE INDEX IF NOT EXISTS idx_memories_project ON memories(project_id, is_archived, importance DESC);
CREATE INDEX IF NOT EXISTS idx_memories_area ON memories(area_id, is_archived) WHERE area_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_type ON memories(project_id, memory_type, is_archived);
CREATE INDEX IF NOT EXISTS idx_memories_pinned ON memories(project_id, is_pinned) WHERE is_pinned = 1;
CREATE INDEX IF NOT EXISTS idx_memories_session ON memories(session_id) WHERE session_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at DESC);
)SQL";

}  // namespace rezaza::database::migrations
