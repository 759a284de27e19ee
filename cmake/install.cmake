# Install rules: the public headers, the libraries they need (static, or shared with
# BUILD_SHARED_LIBS), a CMake package
# (find_package(velk_storage CONFIG) gives velk::storage), a pkg-config file (velk_storage.pc)
# and the migrations.
#
# Layout under the prefix:
#   include/velk/velk/storage.hpp              the umbrella header, included as <velk/storage.hpp>
#   include/velk/velk/export.hpp               the export macro (made by the configure)
#   include/velk/platform/...                  headers, included as "platform/..." and
#   include/velk/services/core/internal/...    "services/core/internal/..." as in the tree
#   bin/velkctl                                the operator's tool
#   lib/libvelk_{storage,domain,pg,platform}.a, or with BUILD_SHARED_LIBS
#   lib/libvelk_{storage,domain,pg,platform}.so.0.1.0 and its links .so.0.1 (the SONAME) and .so
#   lib/cmake/velk_storage/                    package config, version, exported targets
#   lib/pkgconfig/velk_storage.pc
#   share/velk_storage/migrations/00001_initial.sql, 00002_recovery.sql,
#                                              00003_outbound.sql
#
# Only headers that a public header includes, directly or through another, are installed; the
# package-private ones (storage/postgres_internal.hpp, pg/internal.hpp) and the check harness
# (platform/check, storage/{checks,fakes,harness}.hpp) are not, and neither is velk_check.
include(CMakePackageConfigHelpers)

set(VELK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/velk_storage)
set(VELK_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/velk_storage)

# The entry points of the public surface; every project header they include, directly or
# through another, is installed with them. tests/install checks the resulting list.
set(VELK_PUBLIC_HEADER_ROOTS
  velk/storage.hpp
  services/core/internal/storage/storage.hpp
  services/core/internal/storage/pg_store.hpp
  services/core/internal/storage/migration.hpp
  platform/pg/pool.hpp
)
set(VELK_PUBLIC_HEADERS)
set(pending ${VELK_PUBLIC_HEADER_ROOTS})
while(pending)
  list(POP_FRONT pending header)
  if(header IN_LIST VELK_PUBLIC_HEADERS)
    continue()
  endif()
  list(APPEND VELK_PUBLIC_HEADERS ${header})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                                               ${PROJECT_SOURCE_DIR}/${header})
  file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes
       REGEX "^[ \t]*#[ \t]*include[ \t]*\"(platform|services)/[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
    list(APPEND pending ${included})
  endforeach()
endwhile()
list(SORT VELK_PUBLIC_HEADERS)
foreach(header IN LISTS VELK_PUBLIC_HEADERS)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velk/${dir})
endforeach()
# The export macro (platform/CMakeLists.txt). In the installed headers, every function, every
# class with members defined in the library or a virtual table, and every error sentinel is
# declared VELK_EXPORT: a shared library exports nothing else, and a sentinel it kept to itself
# would be a copy that Is() does not match (tests/install checks the sentinels).
install(FILES ${PROJECT_BINARY_DIR}/include/velk/export.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velk/velk)

# velk::storage brings the others in through its link interface; the names in the build tree
# are the same, so code written against an install also builds inside a superproject.
set(VELK_INSTALLED_LIBRARIES velk_platform velk_pg velk_domain velk_storage)
foreach(lib IN LISTS VELK_INSTALLED_LIBRARIES)
  string(REGEX REPLACE "^velk_" "" short ${lib})
  set_target_properties(${lib} PROPERTIES EXPORT_NAME ${short})
  add_library(velk::${short} ALIAS ${lib})
endforeach()
# Shared, the libraries carry the project's version, and their SONAME its major and minor parts:
# before 1.0 a minor version may change the interface (the package's compatibility is
# SameMinorVersion too). Installed, they and the installed programs find the libraries beside
# them (RUNPATH relative to their own place), wherever the prefix is.
if(BUILD_SHARED_LIBS)
  file(RELATIVE_PATH VELK_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${VELK_INSTALLED_LIBRARIES} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    INSTALL_RPATH "$ORIGIN")
  set_target_properties(velkctl velk_exporter PROPERTIES INSTALL_RPATH "$ORIGIN/${VELK_BIN_TO_LIB}")
  set(VELK_PC_FLAVOUR "shared libraries")
else()
  set(VELK_PC_FLAVOUR "static libraries")
endif()
install(TARGETS ${VELK_INSTALLED_LIBRARIES} EXPORT velk_storage_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT velk_storage_targets NAMESPACE velk:: FILE velk_storage-targets.cmake
        DESTINATION ${VELK_INSTALL_CMAKEDIR})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/velk_storage-config.cmake.in
  ${PROJECT_BINARY_DIR}/velk_storage-config.cmake
  INSTALL_DESTINATION ${VELK_INSTALL_CMAKEDIR}
  PATH_VARS VELK_INSTALL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velk_storage-config-version.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velk_storage-config.cmake
              ${PROJECT_BINARY_DIR}/velk_storage-config-version.cmake
        DESTINATION ${VELK_INSTALL_CMAKEDIR})

# The .pc file finds its prefix from its own place, so that the install can be moved
# (cmake --install --prefix DIR works without reconfiguring).
file(RELATIVE_PATH VELK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VELK_PC_TO_PREFIX "${VELK_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/velk_storage.pc.in ${PROJECT_BINARY_DIR}/velk_storage.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velk_storage.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# velkctl, the operator's tool, is installed by tools/velkctl into bin/.
install(FILES ${PROJECT_SOURCE_DIR}/services/core/migrations/00001_initial.sql
              ${PROJECT_SOURCE_DIR}/services/core/migrations/00002_recovery.sql
              ${PROJECT_SOURCE_DIR}/services/core/migrations/00003_outbound.sql
        DESTINATION ${VELK_INSTALL_DATADIR}/migrations)
