# Writes OUTPUT, a C++ source that defines velk::storage::FUNCTION() (default
# InitialMigration) as the exact bytes of INPUT. Run at build time by the storage library's
# custom commands.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "embed_migration.cmake: INPUT and OUTPUT must be set")
endif()
if(NOT DEFINED FUNCTION)
  set(FUNCTION InitialMigration)
endif()
file(READ "${INPUT}" text)
set(delimiter "velk_sql")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "embed_migration.cmake: ${INPUT} contains the raw-string terminator")
endif()
file(WRITE "${OUTPUT}"
     "// Generated at build time from a migration file; edit that file instead.\n"
     "#include \"velk/storage/migration_texts.hpp\"\n\n"
     "namespace velk::storage {\n\n"
     "std::string_view ${FUNCTION}() noexcept {\n"
     "  static constexpr std::string_view kText = R\"${delimiter}(${text})${delimiter}\";\n"
     "  return kText;\n"
     "}\n\n"
     "}  // namespace velk::storage\n")
