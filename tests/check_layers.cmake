# Every file under src/ includes only headers of its own layer or of a lower
# one, so data flows one way down; and nothing below the command lines writes
# to standard output or standard error itself. Run as the `layers` test:
#   cmake -DSOURCE_DIR=. -P tests/check_layers.cmake
cmake_minimum_required(VERSION 3.25)  # if(IN_LIST) in script mode

# Highest first; folders on one line are one layer.
set(layers cli api png container driver parse block match "base sys")
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

set(rank 0)
foreach(layer IN LISTS layers)
  separate_arguments(folders UNIX_COMMAND "${layer}")
  foreach(folder IN LISTS folders)
    set(rank_of_${folder} ${rank})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()

# The libraries hand their lines to a log; only a failed assertion has its
# last words on standard error before abort().
set(may_print cli base/util.cpp)
set(prints "(^|[^a-zA-Z_])(printf|vprintf|puts|perror|putchar)[ ]*\\(|std::(cout|cerr|clog)")
string(APPEND prints "|(^|[^a-zA-Z_])(stdout|stderr|STDOUT_FILENO|STDERR_FILENO)([^a-zA-Z_]|$)")
string(APPEND prints "|(^|[^a-zA-Z_:])write[ ]*\\([ ]*[12][ ]*,")

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(NOT DEFINED rank_of_${folder})
    string(APPEND faults "\n  ${source}: folder ${folder} is in no layer")
    continue()
  endif()
  if(NOT folder IN_LIST may_print AND NOT source IN_LIST may_print)
    file(STRINGS ${SOURCE_DIR}/src/${source} printing REGEX "${prints}")
    foreach(line IN LISTS printing)
      string(STRIP "${line}" line)
      string(APPEND faults "\n  ${source}: writes to a standard stream: ${line}")
    endforeach()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${source} includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" header "${line}")
    if(NOT header MATCHES "/")
      continue()  # third-party headers (lodepng.h) sit beside no layer
    endif()
    string(REGEX MATCH "^[^/]+" target "${header}")
    if(target STREQUAL "kolvex")
      continue()  # the public headers, below everything
    endif()
    if(NOT DEFINED rank_of_${target})
      string(APPEND faults "\n  ${source}: includes ${header} from no layer")
    elseif(rank_of_${target} LESS rank_of_${folder})
      string(APPEND faults "\n  ${source}: includes ${header}, a layer above it")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Against the layers:${faults}")
endif()
