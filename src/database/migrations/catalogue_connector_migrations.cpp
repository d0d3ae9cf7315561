// Connector catalogue migrations: the seed of `connector_definitions` from
// connectors_seed.json, the connectors added later, and the move from "vornex" to "vorn".

#include <fmt/format.h>

#include "base/try.h"
#include "database/migrations/catalogue.h"
#include "database/migrations/migration_steps.h"

namespace rezaza::database::migrations::steps {

base::Status SeedConnectors(sql::Tx& tx) {
  auto connectors = RZ_TRY_WRAP(LoadConnectorCatalogue(), "failed to parse connectors_seed.json");
  for (const ConnectorSeed& c : connectors) {
    RZ_TRY_WRAP(InsertConnectorIfMissing(tx, c.Slug), fmt::format("failed to seed connector {}", c.Slug));
  }
  return base::OkStatus();
}

base::Status AddHuggingFaceConnector(sql::Tx& tx, const MigrationPrint&) {
  RZ_TRY_WRAP(InsertConnectorIfMissing(tx, "huggingface"), "failed to insert huggingface connector");
  return base::OkStatus();
}

base::Status AddGiteaConnector(sql::Tx& tx, const MigrationPrint&) {
  RZ_TRY_WRAP(InsertConnectorIfMissing(tx, "gitea"), "failed to insert gitea connector");
  return base::OkStatus();
}

base::Status AddSentryConnector(sql::Tx& tx, const MigrationPrint&) {
  RZ_TRY_WRAP(InsertConnectorIfMissing(tx, "sentry"), "failed to insert sentry connector");
  return base::OkStatus();
}

base::Status RebrandVornConnector(sql::Tx& tx, const MigrationPrint&) {
  RZ_TRY_WRAP(tx.Exec("INSERT INTO connector_definitions "
                      "(slug, name, description, category, auth_type, icon, bg_class, sort_order, is_active) "
                      "VALUES ('vorn', 'vorn', ?, 'tools', 'api_key', 'shield', 'bg-teal', 35, 1) "
                      "ON CONFLICT(slug) DO NOTHING",
                      "vorn (vornex) platform API for privacy-first team communication and AI agents"),
              "failed to insert vorn connector definition");
  // OR IGNORE leaves a row in place whose move would break a uniqueness rule (the user or
  // the session already has a "vorn" row); deleting "vornex" below takes it away.
  RZ_TRY_WRAP(tx.Exec("UPDATE OR IGNORE user_connections SET connector_slug = 'vorn', "
                      "updated_at = CURRENT_TIMESTAMP WHERE connector_slug = 'vornex'"),
              "failed to migrate user_connections to vorn");
  RZ_TRY_WRAP(tx.Exec("UPDATE OR IGNORE session_connectors SET connector_slug = 'vorn' WHERE connector_slug = 'vornex'"),
              "failed to migrate session_connectors to vorn");
  RZ_TRY_WRAP(tx.Exec("DELETE FROM connector_definitions WHERE slug = 'vornex'"),
              "failed to remove vornex connector definition");
  return base::OkStatus();
}

}  // namespace rezaza::database::migrations::steps
