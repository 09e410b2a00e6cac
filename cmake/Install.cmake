# SPDX-License-Identifier: Zlib
# Install layout: the library, its header, the quelbo tool, a CMake package
# (find_package(Quelbo) -> Quelbo::Quelbo) and a pkg-config file, in three
# components, one per Debian package: runtime (libquelbo1), development
# (libquelbo-dev) and tool (quelbo). CPack makes the Debian packages
# (QUELBO_DEBIAN_LAYOUT); release/release_archive.cmake the tarball and the
# Windows ZIP (the targets tarball and zip), here as in the release.
include(CMakePackageConfigHelpers)

# Same modes whatever the umask: the packages hold what the install makes.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS Quelbo EXPORT QuelboTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/Quelbo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS quelbo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Quelbo)
install(EXPORT QuelboTargets NAMESPACE Quelbo:: DESTINATION ${config_dir} COMPONENT development)
configure_package_config_file(cmake/QuelboConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/QuelboConfig.cmake
  INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuelboConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuelboConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/QuelboConfigVersion.cmake
  DESTINATION ${config_dir} COMPONENT development)

# The Debian packages' .pc names the folders plainly, so that pkg-config
# leaves out the system's own (it compares the paths as written); any other
# installation's is relocatable: the prefix is found from the .pc file's own
# folder, wherever a tarball is unpacked.
if(QUELBO_DEBIAN_LAYOUT)
  set(QUELBO_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH prefix_from_pcdir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  set(QUELBO_PC_PREFIX "\${pcfiledir}/${prefix_from_pcdir}")
endif()
configure_file(cmake/Quelbo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/Quelbo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/Quelbo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

set(man_page ${PROJECT_SOURCE_DIR}/cli/quelbo.1)
# archive(<target> <file> <tree>|... <folder>|...): the target that makes
# package/<file> of the trees' installations, each in its folder.
function(archive target file trees folders)
  add_custom_target(${target}
    COMMAND ${CMAKE_COMMAND} -DARCHIVE=${CMAKE_BINARY_DIR}/package/${file} -DTREES=${trees} -DFOLDERS=${folders}
            -P ${PROJECT_SOURCE_DIR}/release/release_archive.cmake
    VERBATIM)
endfunction()
if(WIN32)
  install(FILES README.md LICENSE NEWS DESTINATION . COMPONENT runtime)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/Quelbo.lib DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  # Windows has no man: the page goes in as plain text.
  find_program(GROFF_PROGRAM groff)
  if(GROFF_PROGRAM)
    add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/quelbo.txt
      COMMAND ${GROFF_PROGRAM} -man -Tutf8 -P-cbou ${man_page} > ${CMAKE_CURRENT_BINARY_DIR}/quelbo.txt
      DEPENDS ${man_page} VERBATIM)
    add_custom_target(manual_text ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/quelbo.txt)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quelbo.txt DESTINATION . COMPONENT tool)
  endif()
  # The ZIP: the x86 and x64 installations side by side (both trees built).
  archive(zip Quelbo-${PROJECT_VERSION}-windows.zip "${QUELBO_WINDOWS_X86_TREE}|${QUELBO_WINDOWS_X64_TREE}" "x86|x64")
  return()
elseif(NOT QUELBO_DEBIAN_LAYOUT)
  install(FILES README.md LICENSE NEWS DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  # The tarball: one folder holding the whole installation.
  set(tarball Quelbo-${PROJECT_VERSION}-linux-${QUELBO_PACKAGE_ARCH})
  archive(tarball ${tarball}.tar.gz ${CMAKE_BINARY_DIR} ${tarball})
  return()
endif()

# Debian packages. Each names its copyright file as Debian wants it; the
# upstream changelog and the man page go compressed without a time stamp.
set(debian ${CMAKE_CURRENT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${debian})
add_custom_command(OUTPUT ${debian}/changelog.gz ${debian}/quelbo.1.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/NEWS > ${debian}/changelog.gz
  COMMAND gzip -9n -c ${man_page} > ${debian}/quelbo.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/NEWS ${man_page} VERBATIM)
install(FILES ${debian}/quelbo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
add_custom_target(debian_files ALL DEPENDS ${debian}/changelog.gz ${debian}/quelbo.1.gz)

set(components RUNTIME DEVELOPMENT TOOL)
set(packages libquelbo1 libquelbo-dev quelbo)
foreach(component package IN ZIP_LISTS components packages)
  string(TOLOWER ${component} lower)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} RENAME copyright COMPONENT ${lower})
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME ${package})
endforeach()
install(FILES README.md ${debian}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libquelbo1 COMPONENT runtime)

# Packages the same to the byte from the same commit: every staged file
# gets the commit's time (SOURCE_DATE_EPOCH, set by the release).
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_times.cmake)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_PACKAGE_NAME Quelbo)
set(CPACK_PACKAGE_VENDOR "The Quelbo developers")
set(CPACK_PACKAGE_CONTACT "The Quelbo developers <quelbo@invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUELBO_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE quelbo)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)

# This CPack writes no Multi-Arch field of its own: it goes in as a line of
# the Section field. The library and its development files may be installed
# for several architectures at once (the files they share are the same
# bytes); the tool serves hosts of any architecture.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs\nMulti-Arch: same")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel\nMulti-Arch: same")
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION "utils\nMulti-Arch: foreign")
# Each description's first line is its package's synopsis (an empty summary
# keeps CPack from putting the project's in front of all three).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "keeps whole numbers on disk under short text keys
Quelbo keeps whole numbers on disk under short text keys, in disguised
files. A host loads libQuelbo.so.1 at run time and calls its two C
functions, ZA (save) and OD (load).")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "development files for libquelbo1
The header Quelbo.h, the CMake package (find_package(Quelbo)) and the
pkg-config file, for C and C++ projects that link against libQuelbo.")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "saves, loads and manages Quelbo values
quelbo saves, loads, lists, exports and imports the values that hosts of
the Quelbo library keep, and shows what a value file holds.")

# The library's soname in a shlibs file (only libquelbo1 holds a shared
# object), and ldconfig run after it is installed or removed.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# What the library and the tool need from the system: dpkg-shlibdeps finds it
# where the packages are for this machine's architecture. For another one it
# sees no packages; the release gives those needs to cpack
# (CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS, CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS),
# as found for this machine's architecture (release/release_tree.cmake).
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE build_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(QUELBO_DEB_ARCH STREQUAL build_arch)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
