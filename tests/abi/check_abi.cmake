# The shared library keeps every function and record of an earlier release
# as it was: abidiff compares it with that release's ABI dump (kept beside
# this file, made by abidw) and fails on a function removed or changed, a
# record changed, or a symbol moved to another version node. Functions added
# since are allowed: they are the point of a new release.
#   cmake -DABIDW=<abidw> -DABIDIFF=<abidiff> -DREFERENCE=<release.abi> -DLIBRARY=<.so>
#         -DHEADERS=<include/> -DDUMP=<where this library's dump goes> -P check_abi.cmake
foreach(var ABIDW ABIDIFF REFERENCE LIBRARY HEADERS DUMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
foreach(tool ABIDW ABIDIFF)
  if(NOT EXISTS "${${tool}}")
    message(FATAL_ERROR "abidw and abidiff were not found (Debian package abigail-tools)")
  endif()
endforeach()

# The library is dumped as the reference was, and the two dumps compared:
# abidiff given the library itself takes a changed member type of a public
# record for harmless.
execute_process(
  COMMAND ${ABIDW} --no-corpus-path --no-comp-dir-path --no-show-locs --headers-dir ${HEADERS}
          --drop-private-types --exported-interfaces-only --out-file ${DUMP} ${LIBRARY}
  ERROR_VARIABLE problem RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "abidw ${LIBRARY} ended with status ${status}: ${problem}")
endif()

# abidiff's status is a bit set: 1 an error of its own, 2 a usage error,
# 4 an ABI change, 8 an incompatible one. Added functions are filtered out,
# so that any change left is one a program built against the reference
# would meet.
execute_process(
  COMMAND ${ABIDIFF} --no-added-syms ${REFERENCE} ${DUMP}
  OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "abidiff ${REFERENCE} ${LIBRARY} ended with status ${status}: "
                      "the library is not compatible with the reference:\n${report}")
endif()
get_filename_component(reference_name ${REFERENCE} NAME)
# A library built without debugging information (the release preset) shows
# abidw its names only: records and signatures went unchecked, and the
# report says so rather than pass for a full check.
file(READ ${DUMP} dump)
if(NOT dump MATCHES "<function-decl ")
  message(STATUS "${LIBRARY} has no debugging information: only the exported names and their "
                 "version nodes were compared with ${reference_name}; a build with -g (the dev "
                 "preset) compares records and signatures too")
endif()
message(STATUS "Every function and record of ${reference_name} is there, unchanged:\n${report}")
