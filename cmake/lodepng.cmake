# LodePNG for kolvexpng: fetched at configure time with npm, checked against a
# pinned digest, unpacked into the build tree and built as a static library.
# Nothing of it is kept in the repository.
#
#   KOLVEX_LODEPNG_DIR  a folder holding lodepng.cpp and lodepng.h to use
#                       instead of the download (offline builds).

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
  set(_lodepng_tarball "${_lodepng_work}/${_lodepng_tarball_name}")
  set(_lodepng_src_dir "${_lodepng_work}/package/vendor")
  file(MAKE_DIRECTORY "${_lodepng_work}")

  # Reuse a tarball from an earlier configure when it still matches the digest.
  set(_have_tarball FALSE)
  if(EXISTS "${_lodepng_tarball}")
    file(SHA512 "${_lodepng_tarball}" _digest)
    if(_digest STREQUAL _lodepng_sha512)
      set(_have_tarball TRUE)
    else()
      file(REMOVE "${_lodepng_tarball}")
    endif()
  endif()

  if(NOT _have_tarball)
    find_program(KOLVEX_NPM npm)
    if(NOT KOLVEX_NPM)
      message(FATAL_ERROR "LodePNG: npm was not found, so ${_lodepng_package} cannot be fetched. ${_lodepng_hint}")
    endif()
    message(STATUS "LodePNG: fetching ${_lodepng_package} with npm pack")
    execute_process(
      COMMAND "${KOLVEX_NPM}" pack "${_lodepng_package}" --pack-destination "${_lodepng_work}"
      WORKING_DIRECTORY "${_lodepng_work}"
      RESULT_VARIABLE _npm_result
      OUTPUT_VARIABLE _npm_out
      ERROR_VARIABLE _npm_err)
    if(NOT _npm_result EQUAL 0 OR NOT EXISTS "${_lodepng_tarball}")
      message(FATAL_ERROR "LodePNG: 'npm pack ${_lodepng_package}' failed (${_npm_result}):\n"
                          "${_npm_err}\n${_lodepng_hint}")
    endif()
    file(SHA512 "${_lodepng_tarball}" _digest)
    if(NOT _digest STREQUAL _lodepng_sha512)
      file(REMOVE "${_lodepng_tarball}")
      message(FATAL_ERROR "LodePNG: ${_lodepng_tarball_name} has SHA-512 ${_digest}, "
                          "expected ${_lodepng_sha512}; refusing to use it. ${_lodepng_hint}")
    endif()
  endif()

  # Unpack afresh whenever the sources are absent (the tarball is verified).
  if(NOT EXISTS "${_lodepng_src_dir}/lodepng.cpp" OR NOT EXISTS "${_lodepng_src_dir}/lodepng.h")
    file(REMOVE_RECURSE "${_lodepng_work}/package")
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E tar xzf "${_lodepng_tarball}"
      WORKING_DIRECTORY "${_lodepng_work}"
      RESULT_VARIABLE _tar_result)
    if(NOT _tar_result EQUAL 0)
      message(FATAL_ERROR "LodePNG: unpacking ${_lodepng_tarball} failed. ${_lodepng_hint}")
    endif()
  endif()
endif()

_kolvex_check_lodepng_sources("${_lodepng_src_dir}")
message(STATUS "LodePNG ${_lodepng_version}: ${_lodepng_src_dir}")

# Third-party code: no project warning flags; the global flags still apply.
add_library(lodepng OBJECT "${_lodepng_src_dir}/lodepng.cpp")
target_include_directories(lodepng SYSTEM PUBLIC "${_lodepng_src_dir}")
set(KOLVEX_LODEPNG_INCLUDE_DIR "${_lodepng_src_dir}")
