# Splits a program into the stripped copy a package installs and its debug
# symbols, which go where gdb looks for them by build id:
#   <DEBUG_ROOT>/.build-id/<first two hex digits>/<the rest>.debug
#
#   cmake -DPROGRAM=... -DSTRIPPED=... -DDEBUG_ROOT=... -DOBJCOPY=... -DREADELF=... -P SplitDebug.cmake
#
# DEBUG_ROOT holds this program's symbols only: it is emptied first, so the
# symbols of an earlier build do not stay behind.
foreach(var PROGRAM STRIPPED DEBUG_ROOT OBJCOPY READELF)
  if(NOT ${var})
    message(FATAL_ERROR "SplitDebug.cmake: ${var} is not given")
  endif()
endforeach()

execute_process(COMMAND ${READELF} -n ${PROGRAM} OUTPUT_VARIABLE notes RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${PROGRAM} has no build id: link it with --build-id")
endif()
set(debug ${DEBUG_ROOT}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)

file(REMOVE_RECURSE ${DEBUG_ROOT})
get_filename_component(debug_dir ${debug} DIRECTORY)
file(MAKE_DIRECTORY ${debug_dir})
get_filename_component(stripped_dir ${STRIPPED} DIRECTORY)
file(MAKE_DIRECTORY ${stripped_dir})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}: ${error}")
  endif()
endfunction()
# As Debian's own packages do it (dh_strip): the symbols compressed; the
# program without symbols, compiler notes and comment, pointing at them.
run(${OBJCOPY} --only-keep-debug --compress-debug-sections ${PROGRAM} ${debug})
file(CHMOD ${debug} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
run(${OBJCOPY} --strip-unneeded --remove-section=.comment --remove-section=.note
    --add-gnu-debuglink=${debug} ${PROGRAM} ${STRIPPED})
