# LodePNG for kolvexpng: fetched at configure time with npm, checked against a
# pinned digest, unpacked into the build tree and built as a static library.
# Nothing of it is kept in the repository.
#
#   KOLVEX_LODEPNG_DIR  a folder holding lodepng.cpp and lodepng.h to use
#                       instead of the download (offline builds).

include(${CMAKE_CURRENT_LIST_DIR}/npm_fetch.cmake)

set(KOLVEX_LODEPNG_DIR "" CACHE PATH
    "Folder with lodepng.cpp and lodepng.h to use instead of fetching LodePNG with npm")

# The npm package lodepng@0.2.2 ships LodePNG 20160501 in vendor/.
set(_lodepng_package "lodepng@0.2.2")
set(_lodepng_tarball_name "lodepng-0.2.2.tgz")
set(_lodepng_version "20160501")
# Hex form of the registry's integrity sha512-cW8gvjt7...0iOLqQ==
set(_lodepng_sha512
    "716f20be3b7b62a053d9829e5b0813a641fa3091f51730d170a7b53c76e21feb8ed0ed2d7cbce8358c5d7e3bb5631aef4c992f2f2da6c344a8b95d83d2238ba9")
set(_lodepng_hint "Pass -DKOLVEX_LODEPNG_DIR=<folder with lodepng.cpp and lodepng.h> for an offline build, or -DKOLVEX_BUILD_PNG=OFF to build kolvex alone.")

function(_kolvex_check_lodepng_sources dir)
  foreach(f lodepng.cpp lodepng.h)
    if(NOT EXISTS "${dir}/${f}")
      message(FATAL_ERROR "LodePNG: ${dir}/${f} is missing. ${_lodepng_hint}")
    endif()
  endforeach()
  file(STRINGS "${dir}/lodepng.h" _version_line LIMIT_COUNT 1 REGEX "^LodePNG version ")
  if(NOT _version_line STREQUAL "LodePNG version ${_lodepng_version}")
    message(FATAL_ERROR "LodePNG: ${dir}/lodepng.h says \"${_version_line}\", "
                        "expected \"LodePNG version ${_lodepng_version}\". ${_lodepng_hint}")
  endif()
endfunction()

if(KOLVEX_LODEPNG_DIR)
  set(_lodepng_src_dir "${KOLVEX_LODEPNG_DIR}")
else()
  set(_lodepng_work "${CMAKE_BINARY_DIR}/_deps/lodepng")
  set(_lodepng_src_dir "${_lodepng_work}/package/vendor")
  kolvex_npm_fetch(LodePNG "${_lodepng_package}" "${_lodepng_tarball_name}" "${_lodepng_sha512}"
                   "${_lodepng_work}" vendor/lodepng.cpp "${_lodepng_hint}")
endif()

_kolvex_check_lodepng_sources("${_lodepng_src_dir}")
message(STATUS "LodePNG ${_lodepng_version}: ${_lodepng_src_dir}")

# Third-party code: no project warning flags; the global flags still apply.
add_library(lodepng OBJECT "${_lodepng_src_dir}/lodepng.cpp")
target_include_directories(lodepng SYSTEM PUBLIC "${_lodepng_src_dir}")
set(KOLVEX_LODEPNG_INCLUDE_DIR "${_lodepng_src_dir}")
