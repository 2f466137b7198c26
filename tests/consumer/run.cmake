# Installs the build into a fresh prefix, checks what was installed, then
# builds the consumers against that prefix with the CMake package (shared and
# static libraries) and with pkg-config, and runs them.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=...
#         -DCXX_COMPILER=... -DGENERATOR=... [-DFLAGS=...] [-DWITH_PNG=ON]
#         -P run.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# Only the public headers reach a consumer's include path.
set(want_headers kolvex.h kolvex_version.h)
if(WITH_PNG)
  list(APPEND want_headers kolvexpng.h)
endif()
file(GLOB_RECURSE headers RELATIVE "${prefix}/include/kolvex" "${prefix}/include/*")
list(SORT headers)
list(SORT want_headers)
if(NOT headers STREQUAL want_headers)
  message(FATAL_ERROR "installed headers: ${headers}; expected ${want_headers}")
endif()

set(libdir "${prefix}/lib")
set(libs kolvex)
if(WITH_PNG)
  list(APPEND libs kolvexpng)
endif()
set(want_files bin/kolvex share/man/man1/kolvex.1 share/doc/kolvex/LICENSE lib/pkgconfig/kolvex.pc
               lib/cmake/kolvex/kolvexConfig.cmake)
if(WITH_PNG)
  list(APPEND want_files lib/pkgconfig/kolvexpng.pc)
endif()
foreach(f ${want_files})
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# Each shared library exports its C entries and nothing else, each under a
# symbol version, and has its SONAME.
find_program(NM nm)
find_program(READELF readelf)
foreach(lib ${libs})
  if(NOT EXISTS "${libdir}/lib${lib}.a" OR NOT EXISTS "${libdir}/lib${lib}.so.1")
    message(FATAL_ERROR "lib${lib}.a or lib${lib}.so.1 is missing")
  endif()
  if(NM)
    run(${NM} -D --defined-only "${libdir}/lib${lib}.so")
    string(REGEX MATCHALL "[^\n]+" lines "${run_output}")
    foreach(line ${lines})
      if(NOT line MATCHES " (kolvex|kolvexpng)_[a-z_]+@@KOLVEX_1\\.[0-9]+$" AND
         NOT line MATCHES " A KOLVEX_1\\.[0-9]+$")
        message(FATAL_ERROR "lib${lib}.so exports more than its C entries: ${line}")
      endif()
    endforeach()
  endif()
  if(READELF)
    run(${READELF} -d "${libdir}/lib${lib}.so")
    if(NOT run_output MATCHES "Library soname: \\[lib${lib}\\.so\\.1\\]")
      message(FATAL_ERROR "lib${lib}.so has no SONAME lib${lib}.so.1")
    endif()
  endif()
endforeach()

set(consumers consumer_c)
if(WITH_PNG)
  list(APPEND consumers consumer_cpp)
endif()
function(run_consumers dir)
  foreach(c ${consumers})
    run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libdir}" "${dir}/${c}")
    message(STATUS "${dir}: ${run_output}")
  endforeach()
endfunction()

# find_package(kolvex CONFIG), with the shared and with the static libraries.
foreach(kind shared static)
  if(kind STREQUAL "static")
    set(use_static ON)
  else()
    set(use_static OFF)
  endif()
  set(dir "${WORK_DIR}/cmake-${kind}")
  run(${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}" -B "${dir}" -G "${GENERATOR}"
      "-DCMAKE_PREFIX_PATH=${prefix}" "-DKOLVEX_USE_STATIC_LIBS=${use_static}"
      "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
      "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
  run(${CMAKE_COMMAND} --build "${dir}")
  run_consumers("${dir}")
endforeach()

# pkg-config, straight to the compilers: the shared libraries, then with
# --static the static ones (zlib through Requires.private).
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
separate_arguments(extra_flags UNIX_COMMAND "${FLAGS}")
# The flags of package pc, the project's own libraries taken from their
# archives when static.
function(pc_flags pc static out)
  if(static)
    run(${PKG_CONFIG} --static --cflags --libs ${pc})
  else()
    run(${PKG_CONFIG} --cflags --libs ${pc})
  endif()
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  if(static)
    list(TRANSFORM flags REPLACE "^-l(kolvex|kolvexpng)$" "-l:lib\\1.a")
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()
foreach(kind shared static)
  set(static OFF)
  if(kind STREQUAL "static")
    set(static ON)
  endif()
  set(dir "${WORK_DIR}/pkg-config-${kind}")
  file(MAKE_DIRECTORY "${dir}")
  pc_flags(kolvex ${static} kolvex_flags)
  run(${C_COMPILER} ${extra_flags} "${CMAKE_CURRENT_LIST_DIR}/consumer.c" ${kolvex_flags} -lz
      -o "${dir}/consumer_c")
  if(WITH_PNG)
    pc_flags(kolvexpng ${static} kolvexpng_flags)
    run(${PKG_CONFIG} --cflags --libs libpng)
    separate_arguments(png_flags UNIX_COMMAND "${run_output}")
    run(${CXX_COMPILER} ${extra_flags} "${CMAKE_CURRENT_LIST_DIR}/consumer.cpp" ${kolvexpng_flags}
        ${png_flags} -lz -o "${dir}/consumer_cpp")
  endif()
  run_consumers("${dir}")
endforeach()
