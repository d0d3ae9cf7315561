// The base schema: the tables every database file starts with, their indexes and the default
// settings rows. Every statement is idempotent (CREATE ... IF NOT EXISTS, INSERT OR IGNORE),
// so the text runs whole at every opening of the file, before the migrations. Tables and
// columns that came later are added by the migrations, never here.
#pragma once

#include <string_view>

namespace rezaza::database::migrations {

// The schema text: several statements, no parameters, for Querier::ExecScript.
extern const std::string_view kBaseSchema;

}  // namespace rezaza::database::migrations
