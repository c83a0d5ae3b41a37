# Install rules and the Debian package.
#
# Two install components:
#   runtime      the program, its manual page, desktop entry, icons and AppStream metainfo
#                (package quorvel)
#   development  the engine library, its public header and the CMake package Quorvel, whose
#                target Quorvel::engine a consumer gets from find_package(Quorvel)
#                (package quorvel-dev)
# Each also installs share/doc/{package}/ with the changelog and the copyright file.
#
#   cmake --install build --prefix /opt/quorvel                      # everything
#   cmake --install build --prefix /tmp/p --component development    # the engine alone
#   cpack --config build/CPackConfig.cmake -G DEB                    # both .deb files

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORVEL_APP_ID org.quorvel.Quorvel)
set(QUORVEL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QUORVEL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvel)
# Every size rendered from the SVG; the PNGs are kept in the repository.
set(QUORVEL_ICON_SIZES 16 24 32 48 64 128 256)

# --- the program and its desktop integration --------------------------------------------------

if(TARGET quorvel)
  install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  # The accessibility module, which the program loads from ../lib/<triplet>/quorvel.
  if(TARGET quorvel_atk)
    install(TARGETS quorvel_atk LIBRARY DESTINATION ${QUORVEL_ATK_MODULE_DIR} COMPONENT runtime)
  endif()
  install(FILES ${QUORVEL_PACKAGING_DIR}/${QUORVEL_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT runtime)
  install(FILES ${QUORVEL_PACKAGING_DIR}/${QUORVEL_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT runtime)
  install(FILES ${QUORVEL_PACKAGING_DIR}/icons/${QUORVEL_APP_ID}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT runtime)
  foreach(size IN LISTS QUORVEL_ICON_SIZES)
    set(dir hicolor/${size}x${size}/apps)
    install(FILES ${QUORVEL_PACKAGING_DIR}/icons/${dir}/${QUORVEL_APP_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/${dir} COMPONENT runtime)
  endforeach()
endif()

# --- the manual page, changelog, copyright file and lintian overrides --------------------------

# Debian wants manual pages and changelogs compressed to the maximum, and without the name and
# time stamp that gzip stores by default, so the packages build byte for byte the same again.
find_program(QUORVEL_GZIP gzip REQUIRED)
set(QUORVEL_DOC_BUILD_DIR ${PROJECT_BINARY_DIR}/doc)
add_custom_command(OUTPUT ${QUORVEL_DOC_BUILD_DIR}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${QUORVEL_CHANGELOG} ${QUORVEL_DOC_BUILD_DIR}/changelog.Debian
  COMMAND ${QUORVEL_GZIP} -9nf ${QUORVEL_DOC_BUILD_DIR}/changelog.Debian
  DEPENDS ${QUORVEL_CHANGELOG}
  COMMENT "Compressing the changelog" VERBATIM)
add_custom_target(quorvel_changelog ALL DEPENDS ${QUORVEL_DOC_BUILD_DIR}/changelog.Debian.gz)

# Each package carries its own copy of the changelog and of the one copyright file, in the
# folder of its own name, as Debian requires.
set(QUORVEL_DOCS ${QUORVEL_DOC_BUILD_DIR}/changelog.Debian.gz ${QUORVEL_PACKAGING_DIR}/copyright)
install(FILES ${QUORVEL_DOCS}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel-dev COMPONENT development)
# The lintian overrides, each with its reason, hold for both packages alike.
set(QUORVEL_LINTIAN_OVERRIDES ${QUORVEL_PACKAGING_DIR}/lintian-overrides)
install(FILES ${QUORVEL_LINTIAN_OVERRIDES} RENAME quorvel-dev
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT development)

if(TARGET quorvel)
  # The page names the version and the release date of the changelog's newest entry.
  configure_file(${QUORVEL_PACKAGING_DIR}/quorvel.1.in ${QUORVEL_DOC_BUILD_DIR}/quorvel.1 @ONLY)
  add_custom_command(OUTPUT ${QUORVEL_DOC_BUILD_DIR}/quorvel.1.gz
    COMMAND ${QUORVEL_GZIP} -9nkf ${QUORVEL_DOC_BUILD_DIR}/quorvel.1
    DEPENDS ${QUORVEL_DOC_BUILD_DIR}/quorvel.1
    COMMENT "Compressing the manual page quorvel(1)" VERBATIM)
  add_custom_target(quorvel_manpage ALL DEPENDS ${QUORVEL_DOC_BUILD_DIR}/quorvel.1.gz)
  install(FILES ${QUORVEL_DOC_BUILD_DIR}/quorvel.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  install(FILES ${QUORVEL_DOCS}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel COMPONENT runtime)
  install(FILES ${QUORVEL_LINTIAN_OVERRIDES} RENAME quorvel
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT runtime)
endif()

# --- the engine as a library ------------------------------------------------------------------

# Consumers write Quorvel::engine, in a build tree (add_subdirectory) as after find_package.
set_target_properties(quorvel_engine PROPERTIES EXPORT_NAME engine)
if(NOT TARGET Quorvel::engine)
  add_library(Quorvel::engine ALIAS quorvel_engine)
endif()

# Only the public header: it includes nothing of the engine's own, and the library is static,
# so the internal headers stay out of the install. The header keeps its engine/ folder under
# include/quorvel, so "engine/file_manager.h" names it in a build tree and after an install.
install(TARGETS quorvel_engine EXPORT QuorvelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvel)
install(FILES ${PROJECT_SOURCE_DIR}/engine/file_manager.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvel/engine COMPONENT development)
install(EXPORT QuorvelTargets NAMESPACE Quorvel:: FILE QuorvelTargets.cmake
        DESTINATION ${QUORVEL_CMAKE_PACKAGE_DIR} COMPONENT development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorvelConfig.cmake
  INSTALL_DESTINATION ${QUORVEL_CMAKE_PACKAGE_DIR})
# 0.x releases may change the interface between minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorvelConfig.cmake
              ${PROJECT_BINARY_DIR}/QuorvelConfigVersion.cmake
        DESTINATION ${QUORVEL_CMAKE_PACKAGE_DIR} COMPONENT development)

# --- the Debian packages ----------------------------------------------------------------------

set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "The Quorvel developers")
set(CPACK_PACKAGE_CONTACT "The Quorvel developers <dev@quorvel.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
if(TARGET quorvel)
  set(CPACK_COMPONENTS_ALL runtime development)
else()
  set(CPACK_COMPONENTS_ALL development)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quorvel_0.1.0-1_amd64.deb and quorvel-dev_...
# A cross build names the packages' architecture in its toolchain file (arm64 in
# cmake/aarch64-linux-gnu.cmake); otherwise CPack asks dpkg for the machine's own.
if(QUORVEL_DEBIAN_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUORVEL_DEBIAN_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORVEL_DEBIAN_REVISION})  # from packaging/changelog
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Each package's description: its first line is the summary, CPack indents the rest. (A
# CPACK_PACKAGE_DESCRIPTION_SUMMARY would be put in front of both as a common summary.)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME quorvel)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "folder tidier: bulk rename and sort files by type
Quorvel is a small desktop tool that tidies a folder of files: it renames
every file by a pattern (a base name with a sequence number, today's date
as a prefix or a suffix, or a find-and-replace), or moves every file into
a subfolder named after its type (images, documents, videos, audio,
archives, others). It never replaces an existing file, never leaves a
file half-moved, and logs every rename and move.")
# The libraries the program links to: dpkg-shlibdeps turns them into versioned dependencies
# (libtcl8.6, libtk8.6, libssl3 for libcrypto, libx11-6 for the keys' names, libc6,
# libstdc++6; for the accessibility module libatk1.0-0, libatk-bridge2.0-0 and
# libglib2.0-0). It needs dpkg-dev and the file utility; without them the list is written
# out here, unversioned. The Tcl and Tk script libraries that the interpreter loads at
# start-up are in libtcl8.6 and libtk8.6.
find_program(QUORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(QUORVEL_FILE_UTILITY file)
if(QUORVEL_DPKG_SHLIBDEPS AND QUORVEL_FILE_UTILITY)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libtcl8.6, libtk8.6, libssl3, libx11-6, libc6, libstdc++6, libatk1.0-0, libatk-bridge2.0-0, libglib2.0-0")
endif()
# Every font of the window is Arial; Liberation Sans has its metrics, and fontconfig maps the
# name Arial to it, so the layout comes out as designed.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "fonts-liberation2 | fonts-liberation")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME quorvel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "file operations engine of Quorvel (static library and CMake package)
The engine behind the Quorvel window as a C++20 static library: bulk
rename, organize by file type and a duplicate finder by MD5 digest.
find_package(Quorvel) gives the CMake target Quorvel::engine.")
# The CMake package finds OpenSSL's libcrypto, headers included, for the static library's link.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libssl-dev")

include(CPack)
