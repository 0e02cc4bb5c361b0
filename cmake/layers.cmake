# The back end's layers, lowest first. Each layer is one static library that
# links exactly the layers it may use (QUILLORY_USES_<layer>, all of them
# earlier in the list), and a file may include only headers of its own layer
# or of those (cmake/check_layers.cmake checks every file under src/, as a
# build step and as a test). Patterns are relative to src/; "*" does not cross
# a "/"; a file belongs to the first layer whose pattern matches it, and a file
# that no pattern matches fails the check.
set(QUILLORY_LAYERS
  base fs logging records mime store http limiter auth gmail compose cid sync state commands platform shell)

set(QUILLORY_LAYER_base     "core/*.h;core/*.cpp")
set(QUILLORY_LAYER_fs       "core/fs/*.h;core/fs/*.cpp")
set(QUILLORY_LAYER_logging  "logging/*.h;logging/*.cpp")
# Records the store keeps and reads: Gmail's JSON records and the queued
# operation's payload.
set(QUILLORY_LAYER_records  "core/records/*.h;core/records/*.cpp")
set(QUILLORY_LAYER_mime     "core/mime/*.h;core/mime/*.cpp")
set(QUILLORY_LAYER_store    "core/store/*.h;core/store/*.cpp")
set(QUILLORY_LAYER_http     "core/http/*.h;core/http/*.cpp")
set(QUILLORY_LAYER_limiter  "core/limiter/*.h;core/limiter/*.cpp")
set(QUILLORY_LAYER_auth     "core/auth/*.h;core/auth/*.cpp")
set(QUILLORY_LAYER_gmail    "core/gmail/*.h;core/gmail/*.cpp")
set(QUILLORY_LAYER_compose  "core/compose/*.h;core/compose/*.cpp")
# The inline-image registry: filled by the thread view, served by the shell.
set(QUILLORY_LAYER_cid      "cid_protocol/*.h;cid_protocol/*.cpp")
set(QUILLORY_LAYER_sync     "core/sync/*.h;core/sync/*.cpp")
set(QUILLORY_LAYER_state    "state/*.h;state/*.cpp")
set(QUILLORY_LAYER_commands "commands/*.h;commands/*.cpp")
set(QUILLORY_LAYER_platform "platform/*.h;platform/*.cpp")
set(QUILLORY_LAYER_shell    "*.h;*.cpp;shell/*.h;shell/*.cpp")

# The layers each layer may use: direct uses only, every one earlier in the
# list. A new edge is a design change: add it here, where review sees it.
set(QUILLORY_USES_base     "")
set(QUILLORY_USES_fs       base)
set(QUILLORY_USES_logging  base fs)
set(QUILLORY_USES_records  base)
set(QUILLORY_USES_mime     base records)
set(QUILLORY_USES_store    base fs logging records mime)
set(QUILLORY_USES_http     base logging)
set(QUILLORY_USES_limiter  base logging store)
set(QUILLORY_USES_auth     base logging store http limiter)
set(QUILLORY_USES_gmail    base fs logging records mime store http limiter auth)
set(QUILLORY_USES_compose  base mime store)
set(QUILLORY_USES_cid      base fs)
set(QUILLORY_USES_sync     base fs logging records mime store http auth gmail compose cid)
set(QUILLORY_USES_state    base fs logging store http auth gmail sync)
set(QUILLORY_USES_commands base fs logging records mime store auth gmail cid sync state)
set(QUILLORY_USES_platform base fs)
set(QUILLORY_USES_shell    base fs logging store http auth cid sync state commands platform)

# Sets <out_var> to "file=layer" pairs for every source file under <src>.
function(quillory_assign_layers src out_var)
  set(seen "")
  set(pairs "")
  foreach(layer ${QUILLORY_LAYERS})
    foreach(pat ${QUILLORY_LAYER_${layer}})
      file(GLOB matches RELATIVE ${src} ${src}/${pat})
      list(SORT matches)
      foreach(f ${matches})
        list(FIND seen ${f} idx)
        if(idx EQUAL -1)
          list(APPEND seen ${f})
          list(APPEND pairs "${f}=${layer}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out_var} ${pairs} PARENT_SCOPE)
endfunction()

# For the check scripts: RANK_<layer> (0 the lowest), LAYER_OF_<file> and the
# list QUILLORY_FILES of every file under <src> that a layer's pattern names.
macro(quillory_read_layers src)
  quillory_assign_layers(${src} _quillory_pairs)
  set(_quillory_rank 0)
  foreach(_quillory_layer ${QUILLORY_LAYERS})
    set(RANK_${_quillory_layer} ${_quillory_rank})
    math(EXPR _quillory_rank "${_quillory_rank} + 1")
  endforeach()
  set(QUILLORY_FILES "")
  foreach(_quillory_pair ${_quillory_pairs})
    string(REGEX MATCH "^[^=]*" _quillory_file ${_quillory_pair})
    string(REGEX MATCH "[^=]*$" LAYER_OF_${_quillory_file} ${_quillory_pair})
    list(APPEND QUILLORY_FILES ${_quillory_file})
  endforeach()
endmacro()
