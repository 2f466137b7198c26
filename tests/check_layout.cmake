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

set(faults "")

# A source file by its name, with or without its extension.
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)
foreach(source IN LISTS sources)
  get_filename_component(name "${source}" NAME)
  get_filename_component(stem "${source}" NAME_WE)
  if(name STREQUAL "CMakeLists.txt")
    continue()
  endif()
  string(FIND "${layout}" "`${name}`" named)
  string(FIND "${layout}" "`${stem}`" named_stem)
  if(named EQUAL -1 AND named_stem EQUAL -1)
    string(APPEND faults "\n  src/${source}")
  endif()
endforeach()

# A folder by its path, or by its name inside its parent's entry; what the
# builds and package managers leave behind is not part of the tree.
set(left_behind build dist node_modules __pycache__ .git)
function(check_folders parent depth)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/${parent}
       ${SOURCE_DIR}/${parent}*)
  foreach(child IN LISTS children)
    set(path "${parent}${child}")
    if(NOT IS_DIRECTORY ${SOURCE_DIR}/${path} OR child IN_LIST left_behind OR
       child MATCHES "\\.egg-info$")
      continue()
    endif()
    string(FIND "${layout}" "`${path}" by_path)
    string(FIND "${layout}" "`${child}/" by_name)
    # Or by its path inside its top folder's entry (`src/kolvex/` of python/).
    set(by_inside -1)
    if(path MATCHES "^[^/]+/(.+)$")
      string(FIND "${layout}" "`${CMAKE_MATCH_1}/" by_inside)
    endif()
    if(by_path EQUAL -1 AND by_name EQUAL -1 AND by_inside EQUAL -1)
      string(APPEND faults "\n  ${path}/")
    endif()
    if(depth GREATER 1)
      math(EXPR deeper "${depth} - 1")
      check_folders("${path}/" ${deeper})
    endif()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()
check_folders("" 3)

if(faults)
  message(FATAL_ERROR "Not named in the README's layout section:${faults}")
endif()
