# The README's layout section names every file under src/ and every folder
# of the tree, so that it cannot fall behind a file or folder added. Run as
# the `layout` test:
#   cmake -DSOURCE_DIR=. -P tests/check_layout.cmake
cmake_minimum_required(VERSION 3.25)

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n## Layout\n" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "README.md has no Layout section")
endif()
math(EXPR begin "${begin} + 1")
string(SUBSTRING "${readme}" ${begin} -1 layout)
string(FIND "${layout}" "\n## " end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${layout}" 0 ${end} layout)
endif()

# The files of the tree: those git tracks, or in an export without git
# every file but what builds, package managers and editors leave behind.
find_program(GIT git)
set(tracked_rc 1)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} ls-files
                  OUTPUT_VARIABLE tracked RESULT_VARIABLE tracked_rc ERROR_QUIET)
endif()
if(tracked_rc EQUAL 0)
  string(REGEX MATCHALL "[^\n]+" files "${tracked}")
else()
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
  set(ci ${files})
  list(FILTER ci INCLUDE REGEX "^\\.ci/")
  list(FILTER files EXCLUDE REGEX "(^|/)(build|dist|node_modules|__pycache__|[^/]*\\.egg-info|\\.[^/]+)/")
  list(APPEND files ${ci})
endif()

set(faults "")
set(folders "")
foreach(file IN LISTS files)
  # A source file by its name, with or without its extension.
  if(file MATCHES "^src/" AND NOT file MATCHES "CMakeLists\\.txt$")
    get_filename_component(name "${file}" NAME)
    get_filename_component(stem "${file}" NAME_WE)
    string(FIND "${layout}" "`${name}`" named)
    string(FIND "${layout}" "`${stem}`" named_stem)
    if(named EQUAL -1 AND named_stem EQUAL -1)
      string(APPEND faults "\n  ${file}")
    endif()
  endif()
  # Its folders, three levels down.
  string(REGEX MATCHALL "[^/]+/" parts "${file}")
  set(path "")
  set(depth 0)
  foreach(part IN LISTS parts)
    string(APPEND path "${part}")
    math(EXPR depth "${depth} + 1")
    if(depth LESS_EQUAL 3)
      list(APPEND folders "${path}")
    endif()
  endforeach()
endforeach()

# A folder by its path, by its name inside its parent's entry, or by its
# path inside its top folder's entry (`src/kolvex/` of python/).
list(REMOVE_DUPLICATES folders)
foreach(folder IN LISTS folders)
  string(FIND "${layout}" "`${folder}" by_path)
  string(REGEX MATCH "[^/]+/$" name "${folder}")
  string(FIND "${layout}" "`${name}" by_name)
  set(by_inside -1)
  if(folder MATCHES "^[^/]+/(.+)$")
    string(FIND "${layout}" "`${CMAKE_MATCH_1}" by_inside)
  endif()
  if(by_path EQUAL -1 AND by_name EQUAL -1 AND by_inside EQUAL -1)
    string(APPEND faults "\n  ${folder}")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "Not named in the README's layout section:${faults}")
endif()
