/*
 * Turns a token into its stored form: unsalted, so equal tokens match.
 */
#include "database/hash_token.h"

#include "base/crypto.h"

namespace rezaza::database {

std::string HashToken(std::string_view token) { return base::Sha256Hex(token); }

}  // namespace rezaza::database
