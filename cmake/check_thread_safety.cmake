# Clang's lock analysis over every source file under src/: each file is
# compiled for syntax only with its own flags from compile_commands.json,
# clang instead of the build's compiler, and -Werror=thread-safety. A unity
# batch of a layer's library is checked as the build compiles it, its files
# together: the shared headers are parsed once per batch, and every finding
# still names the file and line it is in. The files run as a Ninja build with
# a depfile per file, so a second run checks only what changed. A file (or
# batch) that never includes core/thread_safety.h carries no annotation: it
# is only scanned for its includes.
#   cmake -DCLANG=clang++-19 -DDB=build/compile_commands.json -DSRC=src
#         -DOUT=build/thread-safety [-DJOBS=2] [-DPROBE=file.cpp]
#         -P cmake/check_thread_safety.cmake
# PROBE checks that one file instead, with the flags of the base layer's
# files (for the tests that show the check catches a fault).
if(NOT CLANG OR NOT EXISTS "${CLANG}")
  message("thread-safety: clang++-19 missing; check skipped (scripts/install-deps.sh installs it)")
  return()
endif()
foreach(v DB SRC OUT)
  if(NOT ${v})
    message(FATAL_ERROR "thread-safety: ${v} not set")
  endif()
endforeach()
if(NOT JOBS)
  set(JOBS 2)
endif()
find_program(NINJA NAMES ninja ninja-build REQUIRED)
get_filename_component(SRC "${SRC}" REALPATH)

file(READ "${DB}" db)
string(JSON count LENGTH "${db}")
math(EXPR last "${count} - 1")
set(edges "")
set(seen "")
set(probe_flags_from "${SRC}/core/clock.cpp")
foreach(i RANGE ${last})
  string(JSON file GET "${db}" ${i} file)
  set(batch "")
  if(file MATCHES "/CMakeFiles/(quillory_[a-z]+)\\.dir/Unity/(unity_[^/]*)\\.cxx$")
    set(batch_name "${CMAKE_MATCH_1}_${CMAKE_MATCH_2}")
    file(STRINGS "${file}" batch REGEX "^#include \"")
    list(TRANSFORM batch REPLACE "^#include \"(.*)\"$" "\\1")
    list(FILTER batch INCLUDE REGEX "^${SRC}/.*\\.cpp$")
    if(NOT batch)
      continue()
    endif()
  elseif(NOT file MATCHES "^${SRC}/.*\\.cpp$")
    continue()
  else()
    # A file that several targets compile (without unity batches) is checked
    # once, with the first target's flags.
    list(FIND seen "${file}" known)
    if(known GREATER -1)
      continue()
    endif()
  endif()
  list(APPEND seen "${file}")
  string(JSON command GET "${db}" ${i} command)
  # The build's compiler (and a compiler cache before it), its warnings and
  # its output go; the rest (defines, include paths, language level) stays as
  # the build has it.
  string(REGEX REPLACE "^[^ ]*ccache " "" command "${command}")
  string(FIND "${command}" " " cut)
  string(SUBSTRING "${command}" ${cut} -1 command)
  set(command "${CLANG}${command}")
  string(REGEX REPLACE " -o [^ ]+" "" command "${command}")
  string(REGEX REPLACE " -c [^ ]+$" "" command "${command}")
  string(REGEX REPLACE " -W[^ ]*" "" command "${command}")
  string(REPLACE "$" "$$" command "${command}")
  if(PROBE)
    list(FIND batch "${probe_flags_from}" at)
    if(NOT file STREQUAL probe_flags_from AND at EQUAL -1)
      continue()
    endif()
    set(target "${PROBE}")
    get_filename_component(rel "${PROBE}" NAME)
    set(rel "probe/${rel}")
  elseif(batch)
    set(target "${file}")
    set(rel "unity/${batch_name}")
  else()
    set(target "${file}")
    file(RELATIVE_PATH rel "${SRC}" "${target}")
  endif()
  string(REPLACE "/" "_" stamp "${rel}")
  string(APPEND edges "build ${stamp}.ok: check ${target}\n  cmd = ${command}\n")
endforeach()
if(NOT edges)
  message(FATAL_ERROR "thread-safety: no file of ${SRC} in ${DB}")
endif()

file(MAKE_DIRECTORY "${OUT}")
file(WRITE "${OUT}/build.ninja.new" "# Written by cmake/check_thread_safety.cmake.
rule check
  command = $cmd -M -MF $out.d -MT $out $in && { ! grep -q '/core/thread_safety[.]h' $out.d || $cmd -fsyntax-only -Wthread-safety -Werror=thread-safety $in; } && touch $out
  depfile = $out.d
  deps = gcc
  description = thread-safety $in
${edges}")
# Rewritten only on change, so Ninja keeps its record of what passed.
file(COPY_FILE "${OUT}/build.ninja.new" "${OUT}/build.ninja" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}/build.ninja.new")
execute_process(COMMAND "${NINJA}" -C "${OUT}" -j ${JOBS} -k 0 --quiet RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "thread-safety: clang found accesses the lock annotations do not allow (above)")
endif()
message("thread-safety: no unguarded access")
