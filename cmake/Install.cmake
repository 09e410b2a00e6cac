# SPDX-License-Identifier: Zlib
# Install layout: the library, its header, the quelbo tool, a CMake package
# (find_package(Quelbo) -> Quelbo::Quelbo) and a pkg-config file. On Windows,
# CPack puts the x86 and x64 installations side by side in one ZIP.
include(CMakePackageConfigHelpers)

install(TARGETS Quelbo EXPORT QuelboTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/Quelbo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quelbo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Quelbo)
install(EXPORT QuelboTargets NAMESPACE Quelbo:: DESTINATION ${config_dir})
configure_package_config_file(cmake/QuelboConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/QuelboConfig.cmake
  INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuelboConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuelboConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/QuelboConfigVersion.cmake
  DESTINATION ${config_dir})

# Relocatable: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH QUELBO_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/Quelbo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/Quelbo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/Quelbo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(WIN32)
  install(FILES README.md LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Quelbo-${PROJECT_VERSION}-windows)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "${QUELBO_WINDOWS_X86_TREE};Quelbo;ALL;/x86"
    "${QUELBO_WINDOWS_X64_TREE};Quelbo;ALL;/x64")
  include(CPack)
else()
  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
