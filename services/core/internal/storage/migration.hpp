// The schema the PostgreSQL stores are written against: the text of the initial migration
// (services/core/migrations/00001_initial.sql), compiled into the library at build time, in the
// form NewPgStore takes as its migrationSQL argument. Immutable; thread-safe.
#pragma once

#include <string_view>

namespace velk::storage {

// The full text of the initial migration, byte for byte as the file that is installed under
// share/velk_storage/migrations/00001_initial.sql. Static storage: the view stays valid for the
// life of the program.
std::string_view InitialMigration() noexcept;

}  // namespace velk::storage
