# Run by the install (cmake/Install.cmake), where CMAKE_INSTALL_PREFIX is the
# prefix the install goes to: writes QX318_PC_OUTPUT from QX318_PC_TEMPLATE
# with the prefix, library and include folders as normalised absolute paths
# (QX318_PC_LIBDIR and QX318_PC_INCLUDEDIR may be relative to the prefix).
cmake_path(SET QX318_PC_PREFIX NORMALIZE "${CMAKE_INSTALL_PREFIX}")
foreach(folder LIBDIR INCLUDEDIR)
  cmake_path(ABSOLUTE_PATH QX318_PC_${folder} BASE_DIRECTORY "${QX318_PC_PREFIX}" NORMALIZE)
endforeach()
# "/usr/" and "/usr" are one folder; pkg-config compares the text.
foreach(folder PREFIX LIBDIR INCLUDEDIR)
  string(REGEX REPLACE "(.)/$" "\\1" QX318_PC_${folder} "${QX318_PC_${folder}}")
endforeach()
configure_file("${QX318_PC_TEMPLATE}" "${QX318_PC_OUTPUT}" @ONLY)
