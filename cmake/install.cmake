# Install rules: the public headers, the libraries they need (static, or shared with
# BUILD_SHARED_LIBS), a CMake package
# (find_package(velk_storage CONFIG) gives velk::storage), a pkg-config file (velk_storage.pc)
# and the migrations.
#
# Layout under the prefix:
#   include/velk/storage.hpp                   the umbrella header, included as <velk/storage.hpp>
#   include/velk/export.hpp                    the export macro (made by the configure)
#   include/velk/{base,pg,domain,storage}/...  the public headers, included as <velk/...>
#   bin/velkctl, bin/velk_exporter             the operator's tool and the metrics exporter
#   lib/libvelk_{runtime,storage,domain,pg,platform}.a, or with BUILD_SHARED_LIBS
#   lib/libvelk_{runtime,storage,domain,pg,platform}.so.0.1.0 and its links .so.0.1 (the SONAME) and .so
#   lib/cmake/velk_storage/                    package config, version, exported targets
#   lib/pkgconfig/velk_storage.pc, velk_runtime.pc (the runners: velk::runtime)
#   share/velk_storage/migrations/00001_initial.sql, 00002_recovery.sql,
#                                              00003_outbound.sql, 00004_lifecycle.sql,
#                                              00005_batch_attempts.sql
#
# The tree's include/ holds the public headers alone and is installed whole: a consumer puts the
# prefix's include/ on its include path and nothing else. The private headers live beside their
# code under src/ and the check executable's under services/core/cmd/storage_checks; neither is
# installed, and neither is velk_check. tests/install checks the list and that every installed
# header compiles on its own, so no installed header can include one that is not.
include(CMakePackageConfigHelpers)

set(VELK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/velk_storage)
set(VELK_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/velk_storage)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/velk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.hpp")
# The export macro (src/base/CMakeLists.txt). In the installed headers, every function, every
# class with members defined in the library or a virtual table, and every error sentinel is
# declared VELK_EXPORT: a shared library exports nothing else, and a sentinel it kept to itself
# would be a copy that Is() does not match (tests/install checks the sentinels).
install(FILES ${PROJECT_BINARY_DIR}/include/velk/export.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velk)

# velk::storage brings the others in through its link interface; the names in the build tree
# are the same, so code written against an install also builds inside a superproject.
set(VELK_INSTALLED_LIBRARIES velk_platform velk_pg velk_domain velk_storage velk_runtime)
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
  # libvelk_runtime.so records libcurl itself: a program links only what it calls.
  set(VELK_RUNTIME_PC_REQUIRES "velk_storage")
  set(VELK_RUNTIME_PC_REQUIRES_PRIVATE "libcurl")
else()
  set(VELK_PC_FLAVOUR "static libraries")
  # An archive records no dependency: a program must link libcurl too, which plain `--libs`
  # (without --static) gives only from Requires.
  set(VELK_RUNTIME_PC_REQUIRES "velk_storage libcurl")
  set(VELK_RUNTIME_PC_REQUIRES_PRIVATE "")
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
configure_file(${PROJECT_SOURCE_DIR}/cmake/velk_runtime.pc.in ${PROJECT_BINARY_DIR}/velk_runtime.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velk_storage.pc ${PROJECT_BINARY_DIR}/velk_runtime.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# velkctl, the operator's tool, is installed by tools/velkctl into bin/.
install(FILES ${PROJECT_SOURCE_DIR}/services/core/migrations/00001_initial.sql
              ${PROJECT_SOURCE_DIR}/services/core/migrations/00002_recovery.sql
              ${PROJECT_SOURCE_DIR}/services/core/migrations/00003_outbound.sql
              ${PROJECT_SOURCE_DIR}/services/core/migrations/00004_lifecycle.sql
              ${PROJECT_SOURCE_DIR}/services/core/migrations/00005_batch_attempts.sql
        DESTINATION ${VELK_INSTALL_DATADIR}/migrations)
