# Installing and the Debian package (scripts/package.sh, docs/install.md).
#
# The programs live in lib/pelmora and bin/ holds links to them: a program
# finds its own file through /proc/self/exe, so pelmora-cli started through
# its link still sees the build-marked name it needs to make special
# updaters, and finds the window program beside it.

option(PELMORA_MAN "Make the manual pages with help2man (needs the programs to run)" OFF)

set(PELMORA_PROGRAM_DIR lib/pelmora)

# The build-marked copy of pelmora-cli is the one installed.
if(TARGET pelmora-cli)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/${PELMORA_BUILD_MARK}_pelmora-cli
          DESTINATION ${PELMORA_PROGRAM_DIR})
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK ../${PELMORA_PROGRAM_DIR}/${PELMORA_BUILD_MARK}_pelmora-cli
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/pelmora-cli\" SYMBOLIC)")
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/pelmora-cli
          DESTINATION share/bash-completion/completions)
endif()
# The window program the same way, with its desktop entry and icon. Beside
# pelmora-cli under its marked name, it is what make-updater copies.
if(TARGET pelmora)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/${PELMORA_BUILD_MARK}_pelmora
          DESTINATION ${PELMORA_PROGRAM_DIR})
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK ../${PELMORA_PROGRAM_DIR}/${PELMORA_BUILD_MARK}_pelmora
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/pelmora\" SYMBOLIC)")
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelmora.desktop DESTINATION share/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelmora.svg DESTINATION share/icons/hicolor/scalable/apps)
endif()
if(TARGET pelmora-sim)
  install(TARGETS pelmora-sim RUNTIME DESTINATION bin)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/60-pelmora.rules DESTINATION lib/udev/rules.d)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/install.md
              ${CMAKE_SOURCE_DIR}/docs/cli.md ${CMAKE_SOURCE_DIR}/docs/ports.md
              ${CMAKE_SOURCE_DIR}/docs/simulator.md ${CMAKE_SOURCE_DIR}/docs/station.md
        DESTINATION share/doc/pelmora)

if(PELMORA_MAN)
  find_program(HELP2MAN help2man REQUIRED)
  find_program(GZIP gzip REQUIRED)
  set(man_pages)
  # program;one-line description for the NAME section
  foreach(entry "pelmora|the desktop window that programs firmware through a device's serial bootloader"
                "pelmora-cli|program firmware through a device's serial bootloader"
                "pelmora-sim|a simulated bootloader device on a pseudo-terminal")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 description)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section 1 --version-string ${PROJECT_VERSION}
              --name "${description}" --output ${page} $<TARGET_FILE:${program}>
      COMMAND ${GZIP} -9nf ${page}
      DEPENDS ${program}
      COMMENT "Manual page of ${program}"
      VERBATIM)
    list(APPEND man_pages ${page}.gz)
  endforeach()
  add_custom_target(man-pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION share/man/man1)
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "program firmware into devices through their serial bootloader")
set(CPACK_PACKAGE_DESCRIPTION "Pelmora finds a device's serial bootloader after power-on, reads and\n\
judges its head, uploads Intel HEX or Motorola S-record firmware page by\n\
page, verifies, locks and starts it. pelmora-cli serves production lines;\n\
pelmora-sim is a simulated device for tests and demonstrations.")
if(TARGET pelmora)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "\n\
pelmora is the desktop window for the workshop bench.")
endif()
set(CPACK_PACKAGE_CONTACT "Pelmora developers <pelmora@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
