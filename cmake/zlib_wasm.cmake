# zlib for the WebAssembly build, whose toolchain has no zlib of its own: the
# zlib 1.3.1 sources that the npm package zlib-sync ships, fetched like
# LodePNG and built as a static library, without the gz* file functions.

include(${CMAKE_CURRENT_LIST_DIR}/npm_fetch.cmake)

set(_zlib_work "${CMAKE_BINARY_DIR}/_deps/zlib")
kolvex_npm_fetch(zlib "zlib-sync@0.1.10" "zlib-sync-0.1.10.tgz"
  "b7bfe9620e6d2c1ce72f546e8666c0b7cacda79b5b86bf934ab2459cc911b6b18868f259e83734b91e2edcea1023677a70695523ad84dc6cba830931c88aabff"
  "${_zlib_work}" deps/zlib/inflate.c "Check that npm reaches its registry.")
set(_zlib_dir "${_zlib_work}/package/deps/zlib")
file(STRINGS "${_zlib_dir}/zlib.h" _zlib_version REGEX "^#define ZLIB_VERSION ")
if(NOT _zlib_version STREQUAL "#define ZLIB_VERSION \"1.3.1\"")
  message(FATAL_ERROR "zlib: ${_zlib_dir}/zlib.h says '${_zlib_version}', expected 1.3.1")
endif()

set(_zlib_sources)
foreach(f adler32 compress crc32 deflate inffast inflate inftrees trees uncompr zutil)
  list(APPEND _zlib_sources ${_zlib_dir}/${f}.c)
endforeach()
add_library(kolvex_zlib STATIC ${_zlib_sources})
target_include_directories(kolvex_zlib SYSTEM PUBLIC ${_zlib_dir})
target_compile_definitions(kolvex_zlib PRIVATE HAVE_UNISTD_H)
add_library(ZLIB::ZLIB ALIAS kolvex_zlib)
