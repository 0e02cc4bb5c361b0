# Fails when a file under src/ belongs to no layer (cmake/layers.cmake) or a
# layer may use one that is not earlier in the list. What each file includes
# is proven by the compiler itself (cmake/layer_compile.sh) and what each
# library calls by linking it alone; this is the part a file's path decides.
#   cmake -DSRC=<src dir> [-DEXTRA=<as path>] [-DSTAMP=<file>] -P cmake/check_layers.cmake
# EXTRA checks one more file as if it stood at <as path> under src/ (the
# test that proves a file in a folder no layer names is refused uses it);
# STAMP is touched when the check passes (the build step's output).
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
quillory_read_layers(${SRC})

set(bad 0)
# The edges themselves point only to earlier layers, so the graph has no cycle.
foreach(layer ${QUILLORY_LAYERS})
  foreach(used ${QUILLORY_USES_${layer}})
    if(NOT DEFINED RANK_${used} OR NOT RANK_${used} LESS RANK_${layer})
      message(SEND_ERROR "layers: ${layer} may use ${used}, which is not an earlier layer")
      set(bad 1)
    endif()
  endforeach()
endforeach()

set(files ${QUILLORY_FILES})

file(GLOB_RECURSE all_files RELATIVE ${SRC} ${SRC}/*)
foreach(f ${all_files})
  if(NOT DEFINED LAYER_OF_${f})
    message(SEND_ERROR "layers: ${f} belongs to no layer")
    set(bad 1)
  endif()
endforeach()

if(EXTRA)
  set(as ${EXTRA})
  # The extra file takes the layer of the folder it pretends to stand in.
  foreach(layer ${QUILLORY_LAYERS})
    foreach(pat ${QUILLORY_LAYER_${layer}})
      string(REPLACE "." "\\." re "${pat}")
      string(REPLACE "*" "[^/]*" re "${re}")
      if(NOT DEFINED LAYER_OF_${as} AND as MATCHES "^${re}$")
        set(LAYER_OF_${as} ${layer})
      endif()
    endforeach()
  endforeach()
  if(NOT DEFINED LAYER_OF_${as})
    message(FATAL_ERROR "layers: ${as} belongs to no layer")
  endif()
  list(APPEND files ${as})
endif()

if(bad)
  message(FATAL_ERROR "layers: files outside every layer, or an edge that is not downward")
endif()
list(LENGTH files n)
message(STATUS "layers: ${n} files, each in a layer; every edge downward")
if(STAMP)
  file(TOUCH ${STAMP})
endif()
