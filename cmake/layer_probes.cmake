# Probes that the layer rule must refuse: each builds one file of
# tests/layers into a library of a layer, compiled and linked alone like the
# layer's own (quillory_layer_launcher, quillory_link_alone), and its CTest
# entry passes only when that build fails with the rule's own words. They
# share the build directory, so they run one at a time.
set(QUILLORY_LAYER_PROBES "")
function(quillory_layer_probe name probe layer expect)
  set(lib layer_probe_${name})
  add_library(${lib} STATIC EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/layers/${probe})
  set(uses "")
  foreach(used ${QUILLORY_USES_${layer}})
    list(APPEND uses quillory_${used})
  endforeach()
  target_link_libraries(${lib} PUBLIC ${uses} ${QUILLORY_EXTERNAL_${layer}})
  # A warning (#include_next in a main file) must not stop it before the rule.
  target_compile_options(${lib} PRIVATE -Wno-error)
  quillory_layer_launcher(${lib} ${layer})
  quillory_link_alone(${lib}_alone ${lib})
  set_target_properties(${lib}_alone PROPERTIES EXCLUDE_FROM_ALL ON)
  add_test(NAME layers_check_catches_${name}
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${lib}_alone)
  set_tests_properties(layers_check_catches_${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "${expect}" RESOURCE_LOCK quillory_build_dir TIMEOUT 600)
endfunction()

set(up "\\(mime\\) includes core/store/mail_db.h \\(store\\), a higher layer")
quillory_layer_probe(upward_include upward_probe.cpp mime "tests/layers/upward_probe.cpp ${up}")
quillory_layer_probe(macro_include macro_probe.cpp mime "tests/layers/macro_probe.cpp ${up}")
quillory_layer_probe(continued_include continued_probe.cpp mime "tests/layers/continued_probe.cpp ${up}")
quillory_layer_probe(commented_include commented_probe.cpp mime "tests/layers/commented_probe.cpp ${up}")
quillory_layer_probe(include_next include_next_probe.cpp mime "tests/layers/include_next_probe.cpp ${up}")
quillory_layer_probe(digraph_include digraph_probe.cpp mime "tests/layers/digraph_probe.cpp ${up}")
quillory_layer_probe(relative_include relative_probe.cpp mime "tests/layers/relative_probe.cpp ${up}")
quillory_layer_probe(sideways_angled_include sideways_probe.cpp platform
  "tests/layers/sideways_probe.cpp \\(platform\\) includes commands/mod.h \\(commands\\), a layer platform may not use")
quillory_layer_probe(call_without_include extern_call_probe.cpp mime
  "undefined (symbol|reference)[^\n]*core::store::attachment_cache::canonical_handle")
