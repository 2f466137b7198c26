# What `cmake --install` puts under the prefix: the programs, the public
# headers, the libraries with their CMake package and pkg-config file, the
# manual pages and the license.
include(CMakePackageConfigHelpers)

set(_kolvex_programs kolvex)
# Only the kinds of library that were built (KOLVEX_BUILD_STATIC_LIBS,
# KOLVEX_BUILD_SHARED_LIBS).
set(_kolvex_libraries "")
foreach(lib kolvex_static kolvex_shared kolvexpng_static kolvexpng_shared)
  if(TARGET ${lib})
    list(APPEND _kolvex_libraries ${lib})
  endif()
endforeach()
set(_kolvex_headers
  ${CMAKE_SOURCE_DIR}/include/kolvex/kolvex.h
  ${KOLVEX_GENERATED_INCLUDE_DIR}/kolvex/kolvex_version.h)
set(_kolvex_pages kolvex.1)
set(_kolvex_pcs kolvex)
set(KOLVEX_WITH_PNG OFF)
if(TARGET kolvexpng)
  list(APPEND _kolvex_programs kolvexpng)
  list(APPEND _kolvex_headers ${CMAKE_SOURCE_DIR}/include/kolvex/kolvexpng.h)
  list(APPEND _kolvex_pages kolvexpng.1)
  list(APPEND _kolvex_pcs kolvexpng)
  set(KOLVEX_WITH_PNG ON)
endif()

install(TARGETS ${_kolvex_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${_kolvex_libraries} EXPORT kolvexTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${_kolvex_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kolvex)

set(_kolvex_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kolvex)
install(EXPORT kolvexTargets NAMESPACE kolvex:: DESTINATION ${_kolvex_cmake_dir})
configure_package_config_file(cmake/kolvexConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kolvexConfig.cmake INSTALL_DESTINATION ${_kolvex_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kolvexConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kolvexConfig.cmake ${CMAKE_BINARY_DIR}/kolvexConfigVersion.cmake
        DESTINATION ${_kolvex_cmake_dir})

# The pkg-config file finds the prefix from its own place, so an installed
# tree can be moved (and --prefix given at install time works).
file(RELATIVE_PATH KOLVEX_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" KOLVEX_PC_TO_PREFIX "${KOLVEX_PC_TO_PREFIX}")
foreach(pc ${_kolvex_pcs})
  configure_file(cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The pages read right as they stand in the tree (the manpages test keeps
# their version equal to the project's).
foreach(page ${_kolvex_pages})
  install(FILES man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
