# Checks the built DLL with objdump and nm:
#   cmake -DOBJDUMP=... -DNM=... -DDECORATED=ON|OFF -DVERSION=1.0.0.1 -DDLL=...
#         -DIMPLIB=... -DEXPORTS=QX318_RS485.def -P check_binary.cmake
# DECORATED=ON is the 32-bit DLL, OFF the 64-bit one.
# - it is a DLL for its machine (x86 or x64);
# - it exports exactly the names of the export list and DllMain, none with
#   an @N argument size;
# - it imports from KERNEL32.dll and msvcrt.dll only: the converter's
#   FTD2XX.dll is loaded when a port is opened, not with the DLL, so the
#   DLL must name it for LoadLibrary and must not import it (how its ten
#   calls are bound, by ordinal on x86 and by name on x64, the end-to-end
#   tests show: each architecture's stand-in offers only that binding);
# - it declares Windows 6.0 (Vista) as the least subsystem and OS version,
#   and no link time (a zero time stamp, so that builds repeat);
# - its version resource gives VERSION as file and product version, and a
#   FileDescription that says 32-bit or 64-bit after its machine;
# - its import library resolves every name the way a __stdcall caller
#   compiled with the header looks for it (_Name@N; on x64 the plain Name).
cmake_minimum_required(VERSION 3.25)

foreach(var OBJDUMP NM DECORATED VERSION DLL IMPLIB EXPORTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_binary.cmake needs -D${var}=")
  endif()
endforeach()

if(DECORATED)
  set(machine_format "pei-i386")
else()
  set(machine_format "pei-x86-64")
endif()

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
# Square brackets would keep CMake from splitting the lines into a list.
string(REPLACE "[" "{" dump "${dump}")
string(REPLACE "]" "}" dump "${dump}")
string(REPLACE ";" "," dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")

if(NOT dump MATCHES "file format ${machine_format}\n")
  string(REGEX MATCH "file format [^\n]*" found_format "${dump}")
  fail("${found_format}, expected ${machine_format}")
endif()

# GetTickCount64 and the rest came with Vista: the header must not promise
# Windows 2000 (4.0, the linker's default).
foreach(field MajorSubsystemVersion MinorSubsystemVersion MajorOSystemVersion
              MinorOSystemVersion)
  if(field MATCHES "^Major")
    set(expected 6)
  else()
    set(expected 0)
  endif()
  if(NOT dump MATCHES "\n${field}[ \t]+([0-9]+)\n")
    fail("no ${field} in the PE header")
  elseif(NOT CMAKE_MATCH_1 EQUAL expected)
    fail("${field} is ${CMAKE_MATCH_1}, expected ${expected}")
  endif()
endforeach()
if(NOT dump MATCHES "\nTime/Date[ \t]+Thu Jan  1 00:00:00 1970\n")
  string(REGEX MATCH "\nTime/Date[^\n]*" found_time "${dump}")
  string(STRIP "${found_time}" found_time)
  fail("the PE header carries a link time (${found_time}), expected none (0)")
endif()

file(STRINGS ${EXPORTS} export_lines REGEX "^[ \t]+[A-Za-z_]")
set(expected_exports)
foreach(line IN LISTS export_lines)
  string(STRIP "${line}" entry)
  string(REGEX REPLACE " .*" "" name "${entry}")  # DllMain PRIVATE -> DllMain
  list(APPEND expected_exports ${name})
endforeach()
list(SORT expected_exports)

# Walk the dump: the export name table, and each imported DLL's entries.
set(section "")
set(exports "")
set(imported_dlls "")
foreach(line IN LISTS lines)
  if(line MATCHES "^{Ordinal/Name Pointer} Table")
    set(section exports)
  elseif(line MATCHES "^[ \t]*DLL Name: (.+)$")
    set(section import)
    set(dll_name "${CMAKE_MATCH_1}")
    list(APPEND imported_dlls "${dll_name}")
  elseif(line STREQUAL "")
    set(section "")
  elseif(section STREQUAL "exports" AND line MATCHES "^[ \t]*{ *[0-9]+} (.+)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  endif()
endforeach()

list(SORT exports)
if(NOT exports STREQUAL expected_exports)
  fail("exports are [${exports}], expected [${expected_exports}]")
endif()
foreach(name IN LISTS exports)
  if(name MATCHES "@")
    fail("decorated export ${name}")
  endif()
endforeach()

list(SORT imported_dlls)
if(NOT imported_dlls STREQUAL "KERNEL32.dll;msvcrt.dll")
  fail("imported DLLs are [${imported_dlls}], expected KERNEL32.dll and msvcrt.dll only")
endif()
file(STRINGS ${DLL} driver_names REGEX "^FTD2XX\\.dll$")
if(NOT driver_names)
  fail("the DLL does not name FTD2XX.dll, the library it loads at open")
endif()

# The version resource's fixed part (VS_FIXEDFILEINFO) follows its signature
# 0xFEEF04BD, a little-endian DWORD on a DWORD boundary; then come the
# structure version and the file and product versions, each as MS and LS
# DWORDs (major.minor, build.revision).
function(read_dword hex byte_offset out_var)
  math(EXPR at "${byte_offset} * 2")
  string(SUBSTRING "${hex}" ${at} 8 le)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" be "${le}")
  math(EXPR value "0x${be}" OUTPUT_FORMAT DECIMAL)
  set(${out_var} ${value} PARENT_SCOPE)
endfunction()
function(version_at hex byte_offset out_var)
  read_dword("${hex}" ${byte_offset} ms)
  math(EXPR ls_offset "${byte_offset} + 4")
  read_dword("${hex}" ${ls_offset} ls)
  math(EXPR major "${ms} >> 16")
  math(EXPR minor "${ms} & 0xFFFF")
  math(EXPR build "${ls} >> 16")
  math(EXPR revision "${ls} & 0xFFFF")
  set(${out_var} "${major}.${minor}.${build}.${revision}" PARENT_SCOPE)
endfunction()

# Sets out_var to the first place (in hex digits) where pattern starts at a
# multiple of alignment digits of hex, or to -1: a match elsewhere straddles
# bytes or is not the aligned field looked for.
function(find_aligned hex pattern alignment out_var)
  set(search_from 0)
  while(TRUE)
    string(SUBSTRING "${hex}" ${search_from} -1 rest)
    string(FIND "${rest}" "${pattern}" found)
    if(found EQUAL -1)
      set(${out_var} -1 PARENT_SCOPE)
      return()
    endif()
    math(EXPR position "${search_from} + ${found}")
    math(EXPR misalignment "${position} % ${alignment}")
    if(misalignment EQUAL 0)
      set(${out_var} ${position} PARENT_SCOPE)
      return()
    endif()
    math(EXPR search_from "${position} + 1")
  endwhile()
endfunction()

file(READ ${DLL} dll_hex HEX)
find_aligned("${dll_hex}" "bd04effe" 8 signature_at)
if(signature_at EQUAL -1)
  fail("no version resource (VS_FIXEDFILEINFO)")
else()
  math(EXPR fixed_info "${signature_at} / 2")
  math(EXPR file_version_at "${fixed_info} + 8")
  math(EXPR product_version_at "${fixed_info} + 16")
  version_at("${dll_hex}" ${file_version_at} file_version)
  version_at("${dll_hex}" ${product_version_at} product_version)
  if(NOT file_version STREQUAL VERSION OR NOT product_version STREQUAL VERSION)
    fail("version resource gives file ${file_version}, product ${product_version}, expected ${VERSION}")
  endif()
endif()

# A version resource string (String in StringFileInfo): three WORDs, the key
# in UTF-16LE with its terminator, padding to a DWORD boundary, the value in
# UTF-16LE up to its terminator. Sets out_var to the value (ASCII only), or
# to "" without the key.
function(version_string hex key out_var)
  set(key_hex "")
  string(LENGTH "${key}" key_length)
  math(EXPR last "${key_length} - 1")
  foreach(i RANGE ${last})
    string(SUBSTRING "${key}" ${i} 1 char)
    string(HEX "${char}" char_hex)
    string(APPEND key_hex "${char_hex}00")
  endforeach()
  set(${out_var} "" PARENT_SCOPE)
  find_aligned("${hex}" "${key_hex}0000" 2 found)
  if(found EQUAL -1)
    return()
  endif()
  # Byte offsets from here on; the key ends with its two-byte terminator.
  math(EXPR value_at "(${found} / 2 + ${key_length} * 2 + 2 + 3) / 4 * 4")
  set(value "")
  while(TRUE)
    math(EXPR at "${value_at} * 2")
    string(SUBSTRING "${hex}" ${at} 4 unit)
    if(unit STREQUAL "0000" OR unit STREQUAL "")
      break()
    endif()
    string(SUBSTRING "${unit}" 0 2 low)
    math(EXPR code "0x${low}")
    string(ASCII ${code} char)
    string(APPEND value "${char}")
    math(EXPR value_at "${value_at} + 2")
  endwhile()
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

# Both DLLs have the same name: the description must tell them apart.
version_string("${dll_hex}" FileDescription description)
if(DECORATED)
  set(bits 32-bit)
  set(other_bits 64-bit)
else()
  set(bits 64-bit)
  set(other_bits 32-bit)
endif()
if(NOT description MATCHES "${bits}" OR description MATCHES "${other_bits}")
  fail("FileDescription is '${description}', expected one that says ${bits}")
endif()

execute_process(COMMAND ${NM} ${IMPLIB} OUTPUT_VARIABLE implib_symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} ${IMPLIB} failed")
endif()
foreach(name IN LISTS expected_exports)
  if(name STREQUAL "DllMain")
    # Linked into a DLL without an entry point of its own, an import of ours
    # would replace that DLL's entry point.
    if(implib_symbols MATCHES "DllMain")
      fail("DllMain is in the import library")
    endif()
  elseif(DECORATED AND NOT implib_symbols MATCHES " I __imp__${name}@[0-9]+\n")
    fail("the import library has no __imp__${name}@N")
  elseif(NOT DECORATED AND NOT implib_symbols MATCHES " I __imp_${name}\n")
    fail("the import library has no __imp_${name}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${DLL}:\n${failures}")
endif()
message(STATUS "exports: ${exports}")
message(STATUS "machine: ${machine_format}; version ${file_version}; description: ${description}")
message(STATUS "imports: ${imported_dlls}; FTD2XX.dll loaded at open")
