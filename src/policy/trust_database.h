// The folder-trust checker's database over the shared connection pool.
#pragma once

#include <memory>

#include "database/sql/pool.h"
#include "workspacetrust/store.h"

namespace rezaza::server::agents {

// Runs the trust store's statements on `pool`. Safe from any thread.
std::shared_ptr<workspacetrust::TrustDatabase> NewPoolTrustDatabase(database::sql::Pool pool);

}  // namespace rezaza::server::agents
