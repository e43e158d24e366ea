// The one schema text: five tables and three indexes, each statement in its IF NOT EXISTS form so
// that running the text on an existing database changes nothing. There are no schema versions and
// no migrations.
#pragma once

namespace zelvora_server::db {

extern const char* const SCHEMA;

}  // namespace zelvora_server::db
