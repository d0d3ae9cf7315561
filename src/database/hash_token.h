// The stored form of every bearer token (sign-in sessions, second-factor tokens, handover
// tokens): no bearer token is kept in clear. A token is found again by hashing the presented
// token and comparing the stored texts for equality.
#pragma once

#include <string>
#include <string_view>

namespace rezaza::database {

// The SHA-256 digest of the token's bytes as 64 lower-case hexadecimal digits. The empty
// token is hashed like any other. Pure; safe from any thread.
std::string HashToken(std::string_view token);

}  // namespace rezaza::database
