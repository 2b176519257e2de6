# Dependencies of the Windows build, from Debian's mingw-w64 packages: zlib
# from libz-mingw-w64-dev (linked statically), the header-only CLI11 and
# JSON libraries from their Debian packages, and GoogleTest built from the
# sources Debian ships in /usr/src/googletest.

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# The header-only libraries live in the build machine's /usr/include, which
# the cross compiler must not search as a whole (its C library headers are
# the build machine's). A folder with links to just these two stands in.
set(PELMORA_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${PELMORA_HOST_HEADERS})
foreach(dir CLI nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: install libcli11-dev and nlohmann-json3-dev")
  endif()
  if(NOT EXISTS ${PELMORA_HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${PELMORA_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${PELMORA_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${PELMORA_HOST_HEADERS})

# One self-contained executable: no libstdc++, libgcc or winpthread DLLs to ship.
add_link_options(-static -static-libgcc -static-libstdc++)
# Windows 7 and later; UTF-8 is not assumed anywhere.
# localtime_r and gmtime_r come with the POSIX thread-safe functions.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# GCC 12 warns falsely that std::string concatenation overlaps (-Wrestrict,
# GCC bug 105651); it shows only with this target's inlining.
add_compile_options(-Wno-restrict)

# SQLite for the record store (records/): a static library that
# scripts/sqlite-windows.sh makes from Debian's sqlite3 source package and
# names with -DPELMORA_SQLITE_WIN=DIR (DIR/include/sqlite3.h,
# DIR/lib/libsqlite3.a). Without it the build keeps no database.
set(PELMORA_SQLITE_WIN "" CACHE PATH "SQLite built for Windows by scripts/sqlite-windows.sh")
if(PELMORA_SQLITE_WIN)
  if(NOT EXISTS ${PELMORA_SQLITE_WIN}/lib/libsqlite3.a OR NOT EXISTS ${PELMORA_SQLITE_WIN}/include/sqlite3.h)
    message(FATAL_ERROR "PELMORA_SQLITE_WIN=${PELMORA_SQLITE_WIN} holds no lib/libsqlite3.a and include/sqlite3.h: "
                        "run scripts/sqlite-windows.sh")
  endif()
  add_library(PelmoraWin::SQLite3 STATIC IMPORTED)
  set_target_properties(PelmoraWin::SQLite3 PROPERTIES
    IMPORTED_LOCATION ${PELMORA_SQLITE_WIN}/lib/libsqlite3.a
    INTERFACE_INCLUDE_DIRECTORIES ${PELMORA_SQLITE_WIN}/include)
endif()
