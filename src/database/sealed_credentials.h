// Whether the file holds credentials sealed under the connector key, so that the key's
// loader can refuse to replace a missing key (connectors::ConnectorKey::Load takes this as
// its sealed-data check).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace rezaza::database {

class Database;

// True when any provider API key, connector API key or extra configuration, vorn token or pending second-factor
// secret is stored sealed ("enc:..."), or when anything is at one of `sealed_files` (files
// sealed whole under the key, such as the remote-access settings; a link or a folder there
// counts too). Under the shared Database lock; errors are the driver's.
base::Result<bool> ConnectorSealedDataExists(Database& db, const std::vector<std::string>& sealed_files = {});

}  // namespace rezaza::database
