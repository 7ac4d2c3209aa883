# Compiles a program that includes qx318.hpp under an older standard and
# expects exactly one error, "qx318.hpp needs C++17".
#   cmake -DCOMPILER=<c++> -DSTANDARD=11|14 -DINCLUDE=<include/> -DWORK_DIR=<scratch>
#         -P check_old_standard.cmake
foreach(var COMPILER STANDARD INCLUDE WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK_DIR})
set(source ${WORK_DIR}/uses_qx318_hpp.cpp)
file(WRITE ${source} "#include \"qx318.hpp\"\nint main() { return 0; }\n")
execute_process(
  COMMAND ${COMPILER} -std=c++${STANDARD} -fsyntax-only -I${INCLUDE} ${source}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)

string(REGEX MATCHALL "error:" errors "${output}")
list(LENGTH errors error_count)
if(status EQUAL 0)
  message(FATAL_ERROR "qx318.hpp compiled under C++${STANDARD}")
endif()
if(NOT error_count EQUAL 1 OR NOT output MATCHES "error: (#error )?\"?qx318\\.hpp needs C\\+\\+17")
  message(FATAL_ERROR "Under C++${STANDARD} expected one error \"qx318.hpp needs C++17\", "
                      "got ${error_count}:\n${output}")
endif()
message(STATUS "C++${STANDARD}: ${output}")
