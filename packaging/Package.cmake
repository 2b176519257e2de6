# Installing and the Debian packages (scripts/package.sh, docs/install.md).
#
# Install components, one Debian package each:
#   cli            pelmora-cli: the command line, the simulator, their manual
#                  pages, completion for bash and zsh, the udev rule; no Qt
#   window         pelmora: the window program, its manual page, desktop
#                  entry and icon; depends on pelmora-cli of the same version
#   cli_dbgsym,    pelmora-cli-dbgsym, pelmora-dbgsym: the debug symbols of
#   window_dbgsym  the programs, which the packages above install stripped
#                  (make-updater copies the program: its size is every
#                  updater's size)
#
# The programs live in lib/pelmora and bin/ holds links to them: a program
# finds its own file through /proc/self/exe, so pelmora-cli started through
# its link still sees the build-marked name it needs to make special
# updaters, and finds the window program beside it.
#
# The manual pages are written by hand (packaging/man/); the Debian
# changelog (packaging/changelog) gives the packages' version: its newest
# entry must be for this project version.

set(PELMORA_PROGRAM_DIR lib/pelmora)
set(PELMORA_MAINTAINER "Pelmora developers <pelmora@pelmora.org>" CACHE STRING
    "The Debian packages' Maintainer field: Name <address>")

set(pkg_dir ${CMAKE_BINARY_DIR}/package-files)
find_program(GZIP gzip REQUIRED)
find_program(PELMORA_OBJCOPY NAMES objcopy REQUIRED)
find_program(PELMORA_READELF NAMES readelf REQUIRED)

# The packages' version: the project version with the Debian revision of
# the newest entry of packaging/changelog. That entry must be for this
# project version; scripts/package.sh refuses to package otherwise (here it
# is only a warning, so that other builds go on).
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog changelog_top LIMIT_COUNT 1)
if(changelog_top MATCHES "^pelmora \\(([0-9][0-9.]*)-([0-9A-Za-z.+~]+)\\) ")
  set(PELMORA_DEBIAN_REVISION ${CMAKE_MATCH_2})
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(WARNING "packaging/changelog: the newest entry is for ${CMAKE_MATCH_1}, the project is "
                    "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} at the top")
  endif()
else()
  set(PELMORA_DEBIAN_REVISION 1)
  message(WARNING "packaging/changelog: the first line is no entry of pelmora: ${changelog_top}")
endif()
set(PELMORA_DEBIAN_VERSION ${PROJECT_VERSION}-${PELMORA_DEBIAN_REVISION})

# What the install rules below take from package-files/, made by the
# target package-files (scripts/package.sh builds it; not part of a plain
# build, so build it before `cmake --install`).
set(package_files)
# Compressed as Debian wants them (gzip -9n: no name, no time stamp).
function(pelmora_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_dir}
    COMMAND ${GZIP} -9nc ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}"
    VERBATIM)
  set(package_files ${package_files} ${output} PARENT_SCOPE)
endfunction()
# A program stripped, installed as package-files/programs/NAME, and its
# debug symbols under package-files/debug/NAME/.build-id (SplitDebug.cmake).
function(pelmora_split target name)
  set(stripped ${pkg_dir}/programs/${name})
  add_custom_command(OUTPUT ${stripped}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DSTRIPPED=${stripped}
            -DDEBUG_ROOT=${pkg_dir}/debug/${name} -DOBJCOPY=${PELMORA_OBJCOPY} -DREADELF=${PELMORA_READELF}
            -P ${CMAKE_SOURCE_DIR}/packaging/SplitDebug.cmake
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/packaging/SplitDebug.cmake
    COMMENT "Stripping ${name}, its debug symbols apart"
    VERBATIM)
  set(package_files ${package_files} ${stripped} PARENT_SCOPE)
endfunction()

pelmora_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${pkg_dir}/changelog.Debian.gz)
# The manual pages carry the project version.
foreach(page pelmora-cli pelmora-sim pelmora)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/man/${page}.1 ${pkg_dir}/${page}.1 @ONLY)
  pelmora_gzip(${pkg_dir}/${page}.1 ${pkg_dir}/${page}.1.gz)
endforeach()
if(TARGET pelmora-cli)
  pelmora_split(pelmora-cli ${PELMORA_BUILD_MARK}_pelmora-cli)
endif()
if(TARGET pelmora-sim)
  pelmora_split(pelmora-sim pelmora-sim)
endif()
if(TARGET pelmora)
  pelmora_split(pelmora ${PELMORA_BUILD_MARK}_pelmora)
endif()
add_custom_target(package-files DEPENDS ${package_files})

set(doc_files ${CMAKE_SOURCE_DIR}/packaging/copyright ${pkg_dir}/changelog.Debian.gz)
# A debug symbol package's documentation is its package's (as Debian's
# -dbgsym packages have it): usr/share/doc/NAME-dbgsym links to NAME.
function(pelmora_dbgsym_doc component package)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/doc\")
    file(CREATE_LINK ${package} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/doc/${package}-dbgsym\" SYMBOLIC)"
    COMPONENT ${component})
endfunction()

# pelmora-cli. The program is installed under its build-marked name.
if(TARGET pelmora-cli)
  install(PROGRAMS ${pkg_dir}/programs/${PELMORA_BUILD_MARK}_pelmora-cli
          DESTINATION ${PELMORA_PROGRAM_DIR} COMPONENT cli)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK ../${PELMORA_PROGRAM_DIR}/${PELMORA_BUILD_MARK}_pelmora-cli
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/pelmora-cli\" SYMBOLIC)" COMPONENT cli)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/pelmora-cli
          DESTINATION share/bash-completion/completions COMPONENT cli)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/zsh-completion/_pelmora-cli
          DESTINATION share/zsh/vendor-completions COMPONENT cli)
  install(FILES ${pkg_dir}/pelmora-cli.1.gz DESTINATION share/man/man1 COMPONENT cli)
  install(DIRECTORY ${pkg_dir}/debug/${PELMORA_BUILD_MARK}_pelmora-cli/ DESTINATION lib/debug COMPONENT cli_dbgsym)
endif()
if(TARGET pelmora-sim)
  install(PROGRAMS ${pkg_dir}/programs/pelmora-sim DESTINATION bin COMPONENT cli)
  install(FILES ${pkg_dir}/pelmora-sim.1.gz DESTINATION share/man/man1 COMPONENT cli)
  install(DIRECTORY ${pkg_dir}/debug/pelmora-sim/ DESTINATION lib/debug COMPONENT cli_dbgsym)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/60-pelmora.rules DESTINATION lib/udev/rules.d COMPONENT cli)
install(FILES ${doc_files} ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/install.md
              ${CMAKE_SOURCE_DIR}/docs/cli.md ${CMAKE_SOURCE_DIR}/docs/ports.md
              ${CMAKE_SOURCE_DIR}/docs/simulator.md ${CMAKE_SOURCE_DIR}/docs/station.md
        DESTINATION share/doc/pelmora-cli COMPONENT cli)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian/pelmora-cli DESTINATION share/lintian/overrides COMPONENT cli)
pelmora_dbgsym_doc(cli_dbgsym pelmora-cli)

# pelmora, the window program, the same way. Beside pelmora-cli under its
# marked name, it is what make-updater copies.
if(TARGET pelmora)
  install(PROGRAMS ${pkg_dir}/programs/${PELMORA_BUILD_MARK}_pelmora
          DESTINATION ${PELMORA_PROGRAM_DIR} COMPONENT window)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK ../${PELMORA_PROGRAM_DIR}/${PELMORA_BUILD_MARK}_pelmora
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/pelmora\" SYMBOLIC)" COMPONENT window)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelmora.desktop DESTINATION share/applications COMPONENT window)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelmora.svg
          DESTINATION share/icons/hicolor/scalable/apps COMPONENT window)
  install(FILES ${pkg_dir}/pelmora.1.gz DESTINATION share/man/man1 COMPONENT window)
  install(FILES ${doc_files} ${CMAKE_SOURCE_DIR}/docs/settings.md ${CMAKE_SOURCE_DIR}/docs/auto-mode.md
                ${CMAKE_SOURCE_DIR}/docs/companion.md
          DESTINATION share/doc/pelmora COMPONENT window)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian/pelmora DESTINATION share/lintian/overrides COMPONENT window)
  install(DIRECTORY ${pkg_dir}/debug/${PELMORA_BUILD_MARK}_pelmora/ DESTINATION lib/debug COMPONENT window_dbgsym)
  pelmora_dbgsym_doc(window_dbgsym pelmora)
endif()

# What scripts/package.sh builds before CPack: every program installed above.
add_custom_target(packaged-programs)
foreach(program pelmora pelmora-cli pelmora-sim)
  if(TARGET ${program})
    add_dependencies(packaged-programs ${program})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli cli_dbgsym)
if(TARGET pelmora)
  list(APPEND CPACK_COMPONENTS_ALL window window_dbgsym)
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PELMORA_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELMORA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE pelmora)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME pelmora-cli)
set(CPACK_DEBIAN_CLI_DESCRIPTION "program firmware into devices through their serial bootloader
Pelmora finds a device's serial bootloader after power-on, reads and
judges its head, uploads Intel HEX or Motorola S-record firmware page by
page, verifies, locks and starts it.
.
This package holds the command line pelmora-cli, which serves production
lines (one device or a station of many ports at once), and pelmora-sim, a
simulated device on a pseudo-terminal for tests and demonstrations. It
needs no desktop.")
# libpq is loaded with dlopen when a postgresql:// database is named, so
# dpkg-shlibdeps cannot see it; it finds the other libraries itself.
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS libpq5)
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS bash-completion)
# The single package "pelmora" of earlier versions held these files.
set(CPACK_DEBIAN_CLI_PACKAGE_BREAKS "pelmora (<< 0.1.0-1)")
set(CPACK_DEBIAN_CLI_PACKAGE_REPLACES "pelmora (<< 0.1.0-1)")
set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst
                                           ${CMAKE_SOURCE_DIR}/packaging/postrm)

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME pelmora)
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "desktop window that programs firmware through a serial bootloader
Pelmora finds a device's serial bootloader after power-on, reads and
judges its head, uploads Intel HEX or Motorola S-record firmware page by
page, verifies, locks and starts it.
.
This package holds pelmora, the desktop window for the workshop bench
(Qt 6), with its desktop entry. The command line comes with pelmora-cli.")
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "pelmora-cli (= ${PELMORA_DEBIAN_VERSION})")

foreach(package pelmora-cli pelmora)
  if(package STREQUAL pelmora-cli)
    set(component CLI_DBGSYM)
  else()
    set(component WINDOW_DBGSYM)
  endif()
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME ${package}-dbgsym)
  set(CPACK_DEBIAN_${component}_DESCRIPTION "debug symbols for ${package}
The debug symbols of the programs of ${package}, for gdb and for reading
the stack of a crash.")
  set(CPACK_DEBIAN_${component}_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_${component}_PACKAGE_DEPENDS "${package} (= ${PELMORA_DEBIAN_VERSION})")
  set(CPACK_DEBIAN_${component}_PACKAGE_SHLIBDEPS OFF)
endforeach()
include(CPack)
