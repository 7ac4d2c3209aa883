# What the MinGW-w64 cross builds share; the toolchain file that includes this
# sets QX318_MINGW_PREFIX (the target triplet) first. The -posix compilers
# carry the C++ threading the standard library needs; everything is linked
# statically so that the DLL imports nothing beyond the system DLLs and the
# converter library.
set(CMAKE_SYSTEM_NAME Windows)

# QX318_MINGW_CLANG: Clang and LLD instead of GCC and GNU ld, against the same
# MinGW-w64 headers, CRT and GCC's posix-threaded libstdc++. Only Clang writes
# CodeView and only LLD links it into a PDB, which Visual Studio and WinDbg read.
set(QX318_MINGW_CLANG OFF CACHE BOOL "Build with Clang and LLD (PDB beside the DLL)")

if(QX318_MINGW_CLANG)
  # Clang does not take GCC's "12-posix" folder for a version, so the
  # standard library's headers and the startup objects are named here.
  file(GLOB gcc_posix_folders /usr/lib/gcc/${QX318_MINGW_PREFIX}/*-posix)
  if(NOT gcc_posix_folders)
    message(FATAL_ERROR "No /usr/lib/gcc/${QX318_MINGW_PREFIX}/*-posix: Clang links GCC's "
                        "posix-threaded libstdc++ (Debian package g++-mingw-w64-*-posix)")
  endif()
  list(SORT gcc_posix_folders COMPARE NATURAL ORDER DESCENDING)
  list(GET gcc_posix_folders 0 QX318_MINGW_GCC_DIR)
  set(cxx_headers ${QX318_MINGW_GCC_DIR}/include/c++)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${QX318_MINGW_PREFIX})
  set(CMAKE_CXX_COMPILER_TARGET ${QX318_MINGW_PREFIX})
  set(CMAKE_CXX_FLAGS_INIT "-isystem ${cxx_headers} -isystem ${cxx_headers}/${QX318_MINGW_PREFIX}")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${cxx_headers}/backward")
  # -B finds crtbegin.o and crtend.o, -L libstdc++, libgcc and libgcc_eh.
  # The posix-threaded libstdc++ needs winpthread, which GCC's -posix driver
  # links by itself and Clang's only when told (-pthread).
  set(clang_link "-fuse-ld=lld -pthread -B${QX318_MINGW_GCC_DIR} -L${QX318_MINGW_GCC_DIR}")
  set(CMAKE_AR ${QX318_MINGW_PREFIX}-ar)
  set(CMAKE_RANLIB ${QX318_MINGW_PREFIX}-ranlib)
  set(CMAKE_OBJCOPY ${QX318_MINGW_PREFIX}-objcopy)
  # CMake asks the host's ld whether it knows --push-state; LLD's MinGW mode
  # does not, so whole archives are opened and closed plainly.
  set(_CMAKE_LINKER_PUSHPOP_STATE_SUPPORTED FALSE CACHE INTERNAL "LLD (MinGW) has no --push-state")
else()
  set(CMAKE_C_COMPILER ${QX318_MINGW_PREFIX}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${QX318_MINGW_PREFIX}-g++-posix)
  set(clang_link "")
endif()
set(CMAKE_RC_COMPILER ${QX318_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${QX318_MINGW_PREFIX}-dlltool)
set(CMAKE_OBJDUMP ${QX318_MINGW_PREFIX}-objdump)
set(CMAKE_NM ${QX318_MINGW_PREFIX}-nm)

set(CMAKE_FIND_ROOT_PATH /usr/${QX318_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${clang_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static ${clang_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static ${clang_link}")
