// Whether the file holds credentials sealed under the connector key, so that the key's
// loader can refuse to replace a missing key (connectors::ConnectorKey::Load takes this as
// its sealed-data check).
#pragma once

#include "base/result.h"

namespace rezaza::database {

class Database;

// True when any provider API key, connector API key, vorn token or pending second-factor
// secret is stored sealed ("enc:..."). Under the shared Database lock; errors are the
// driver's.
base::Result<bool> ConnectorSealedDataExists(Database& db);

}  // namespace rezaza::database
