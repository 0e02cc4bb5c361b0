# The desktop shell over GTK 3 and WebKitGTK 4.1: the library quillory_shell
# (every shell-layer file but the two entry points and the demo), the page
# compiled into it as a GResource, and the executables quillory and
# quillory-demo (the demo alone adds src/shell/demo.cpp, compiled once into
# quillory_demo for it, the shell's tests and the page harness).
# Configure stops without the shell's tools unless asked not to build it.
add_test(NAME configure_shell_checks
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/configure/configure_check.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(configure_shell_checks PROPERTIES LABELS slow TIMEOUT 300)

if(NOT QUILLORY_SHELL)
  message(STATUS "QUILLORY_SHELL=OFF: the desktop application (quillory, quillory-demo) and its tests are not built")
  return()
endif()
pkg_check_modules(WEBKIT IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
find_program(QUILLORY_GLIB_COMPILE_RESOURCES glib-compile-resources)
set(shell_missing "")
if(NOT WEBKIT_FOUND)
  list(APPEND shell_missing "GTK 3 / WebKitGTK 4.1 (libgtk-3-dev, libwebkit2gtk-4.1-dev)")
endif()
if(NOT QUILLORY_GLIB_COMPILE_RESOURCES)
  list(APPEND shell_missing "glib-compile-resources (libglib2.0-dev-bin)")
endif()
if(NOT TARGET ui_page)
  list(APPEND shell_missing "the page (ui/)")
endif()
if(shell_missing)
  list(JOIN shell_missing ", " shell_missing)
  message(FATAL_ERROR "The desktop application cannot be built: missing ${shell_missing}. "
    "Run scripts/install-deps.sh, then build again. "
    "To build without the desktop application: QUILLORY_SHELL=OFF bash scripts/build.sh "
      "(CMake: -DQUILLORY_SHELL=OFF).")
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
# In unity batches like the layers' libraries: GTK's and WebKit's headers are
# most of each file's compile time. The shell's log target is defined by
# app.cpp and by these four, which compile on their own.
if(QUILLORY_UNITY)
  set_target_properties(quillory_shell PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLORY_UNITY})
  set_source_files_properties(
    ${CMAKE_SOURCE_DIR}/src/shell/backend.cpp
    ${CMAKE_SOURCE_DIR}/src/shell/exit_protocol.cpp
    ${CMAKE_SOURCE_DIR}/src/shell/main_window.cpp
    ${CMAKE_SOURCE_DIR}/src/shell/web_context.cpp
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
target_include_directories(quillory_shell PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quillory_shell PUBLIC quillory_core PkgConfig::WEBKIT)
if(QUILLORY_INSPECTOR)
  target_compile_definitions(quillory_shell PRIVATE QUILLORY_INSPECTOR=1)
endif()

add_executable(quillory ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(quillory PRIVATE quillory_shell)

add_library(quillory_demo STATIC ${CMAKE_SOURCE_DIR}/src/shell/demo.cpp)
target_link_libraries(quillory_demo PUBLIC quillory_shell)
add_executable(quillory-demo ${CMAKE_SOURCE_DIR}/src/demo_main.cpp)
target_link_libraries(quillory-demo PRIVATE quillory_demo)
