# The Windows platform: the CRC table lives from process attach to detach in
# a LocalAlloc block, work buffers come from LocalAlloc, the clock is
# GetTickCount64, and the converter is the converter library FTD2XX.dll,
# loaded at each open and bound by ordinal (x86) or by name (x64). Included from src/CMakeLists.txt; the DLL itself is
# made in src/windows.cmake.

target_sources(qx318_codec PRIVATE ${CMAKE_CURRENT_LIST_DIR}/crc_table.cpp)
target_sources(qx318_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zeroed_heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monotonic_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_sink.cpp)

# A program that links the core statically gets no load notification: it
# builds the table at its own start. The DLL does it in DllMain instead
# (QX318_LIBRARY_ENTRY below), so only executables receive this object.
add_library(qx318_crc_table_static_link OBJECT ${CMAKE_CURRENT_LIST_DIR}/crc_table_static_link.cpp)
target_include_directories(qx318_crc_table_static_link PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qx318_crc_table_static_link PRIVATE qx318_warnings)
target_link_libraries(qx318_core INTERFACE
  "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:$<TARGET_OBJECTS:qx318_crc_table_static_link>>")

# The DLL's load and unload entry, which builds and releases the table.
set(QX318_LIBRARY_ENTRY ${CMAKE_CURRENT_LIST_DIR}/dll_main.cpp)

# The converter's driver library is loaded when a port is opened, not when
# the DLL is: the DLL loads where no driver is installed. Its ten calls are
# resolved from FTD2XX.def, the one place that names them and their
# ordinals, made here into a table the back end includes (ftd2xx_calls.h).
set(QX318_FTD2XX_DEF ${CMAKE_CURRENT_LIST_DIR}/FTD2XX.def)
file(STRINGS ${QX318_FTD2XX_DEF} qx318_ftd2xx_lines REGEX "^[ \t]+FT_W32_")
set(QX318_FTD2XX_CALLS "")
foreach(line IN LISTS qx318_ftd2xx_lines)
  if(NOT line MATCHES "^[ \t]+FT_W32_([A-Za-z]+)@[0-9]+[ \t]+@([0-9]+)[ \t]+NONAME$")
    message(FATAL_ERROR "FTD2XX.def: cannot read \"${line}\"")
  endif()
  string(APPEND QX318_FTD2XX_CALLS "  CALL(${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}) \\\n")
endforeach()
set(QX318_FTD2XX_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${QX318_FTD2XX_GENERATED}/port/win32/ftd2xx_calls.h CONTENT
"// Made by src/port/win32/platform.cmake from FTD2XX.def: each of the
// converter library's calls by its name without FT_W32_ and its ordinal.
#pragma once
#define QX318_FTD2XX_CALLS(CALL) \\
@QX318_FTD2XX_CALLS@
")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QX318_FTD2XX_DEF})

add_library(qx318_converter_win32 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/win32_converter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftd2xx_library.cpp)
target_include_directories(qx318_converter_win32 PRIVATE ${QX318_FTD2XX_GENERATED})
target_link_libraries(qx318_converter_win32 PUBLIC qx318_codec PRIVATE qx318_warnings)
set(QX318_CONVERTER qx318_converter_win32)
