# The desktop shell over GTK 3 and WebKitGTK 4.1: the library quillory_shell
# (every shell-layer file but the two entry points and the demo), the page
# compiled into it as a GResource, and the executables quillory and
# quillory-demo (the demo alone adds src/shell/demo.cpp).
pkg_check_modules(WEBKIT IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
find_program(QUILLORY_GLIB_COMPILE_RESOURCES glib-compile-resources)
if(NOT WEBKIT_FOUND OR NOT QUILLORY_GLIB_COMPILE_RESOURCES OR NOT TARGET ui_page)
  message(STATUS "GTK/WebKitGTK, glib-compile-resources or the page missing: the shell is not built")
  return()
endif()

option(QUILLORY_INSPECTOR "Enable the web inspector (developer builds only)" OFF)

set(page_dir ${CMAKE_BINARY_DIR}/ui)
set(page_xml ${CMAKE_BINARY_DIR}/shell/page.gresource.xml)
set(page_c ${CMAKE_BINARY_DIR}/shell/page_resources.c)
add_custom_command(
  OUTPUT ${page_c}
  COMMAND ${CMAKE_COMMAND} -DDIR=${page_dir} -DOUT=${page_xml} -P ${CMAKE_SOURCE_DIR}/cmake/page_gresource.cmake
  COMMAND ${QUILLORY_GLIB_COMPILE_RESOURCES} --sourcedir=${page_dir} --target=${page_c} --generate-source
          --c-name quillory_ui ${page_xml}
  DEPENDS ui_page ${page_dir}/index.html ${page_dir}/favicon.svg ${page_dir}/script-hash.txt
          ${CMAKE_SOURCE_DIR}/cmake/page_gresource.cmake
  COMMENT "Embedding the page"
  VERBATIM)
set_source_files_properties(${page_c} PROPERTIES COMPILE_OPTIONS "-w")

set(shell_srcs "")
foreach(p ${QUILLORY_LAYER_FILES})
  if(p MATCHES "^(.*\\.cpp)=shell$")
    list(APPEND shell_srcs ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_ITEM shell_srcs main.cpp demo_main.cpp shell/demo.cpp)
list(TRANSFORM shell_srcs PREPEND ${CMAKE_SOURCE_DIR}/src/)

add_library(quillory_shell STATIC ${shell_srcs} ${page_c})
target_include_directories(quillory_shell PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quillory_shell PUBLIC quillory_core PkgConfig::WEBKIT)
if(QUILLORY_INSPECTOR)
  target_compile_definitions(quillory_shell PRIVATE QUILLORY_INSPECTOR=1)
endif()

add_executable(quillory ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(quillory PRIVATE quillory_shell)

add_executable(quillory-demo ${CMAKE_SOURCE_DIR}/src/demo_main.cpp ${CMAKE_SOURCE_DIR}/src/shell/demo.cpp)
target_link_libraries(quillory-demo PRIVATE quillory_shell)
