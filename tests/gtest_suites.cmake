# Read by CTest (one generated wrapper per test program sets quillory_program,
# quillory_exe and quillory_results, then includes this file): lists the
# program's tests and registers one CTest entry per test suite, run in one
# process with --gtest_filter=Suite.*. Every test named in slow_tests.cmake
# gets an entry of its own with the label "slow", taken out of its suite's
# entry; a suite matched by quillory_slow_suites (the keyring suites) is slow
# as a whole and runs one process per test. Every
# entry carries the program's name as a label and writes its gtest report to
# quillory_results/<entry>.json; the names listed go to
# quillory_results/listed/<program>.txt, so scripts/gtest-count.sh can tell
# that every listed test ran.
include(${CMAKE_CURRENT_LIST_DIR}/slow_tests.cmake)

set(quillory_properties ENVIRONMENT "QUILLORY_LOG=off" TIMEOUT 600)

if(NOT EXISTS "${quillory_exe}")
  add_test("${quillory_program}_NOT_BUILT" "${quillory_program}_NOT_BUILT")
  set_property(GLOBAL APPEND PROPERTY quillory_gtest_unlisted "${quillory_program}")
  return()
endif()

execute_process(COMMAND "${quillory_exe}" --gtest_list_tests
  OUTPUT_VARIABLE quillory_listing ERROR_VARIABLE quillory_listing_error
  RESULT_VARIABLE quillory_listed TIMEOUT 300)
if(NOT quillory_listed EQUAL 0)
  message(WARNING "${quillory_program} --gtest_list_tests failed (${quillory_listed}): ${quillory_listing_error}")
  add_test("${quillory_program}_LISTING_FAILED" "${quillory_exe}" --gtest_list_tests)
  set_tests_properties("${quillory_program}_LISTING_FAILED" PROPERTIES WILL_FAIL FALSE
    FAIL_REGULAR_EXPRESSION ".")
  set_property(GLOBAL APPEND PROPERTY quillory_gtest_unlisted "${quillory_program}")
  return()
endif()

# Suite lines start in column one and end in "." (a typed suite adds
# "  # TypeParam = …"); test lines are indented (a parameterised test adds
# "  # GetParam() = …"). Only the names count, never the printed values.
string(REPLACE ";" "\\;" quillory_listing "${quillory_listing}")
string(REPLACE "\n" ";" quillory_lines "${quillory_listing}")
set(quillory_suites "")
set(quillory_suite "")
foreach(line IN LISTS quillory_lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(quillory_suite "${CMAKE_MATCH_1}")
    list(APPEND quillory_suites "${quillory_suite}")
    set("quillory_tests_${quillory_suite}" "")
  elseif(line MATCHES "^  ([^ ]+)" AND NOT quillory_suite STREQUAL "")
    list(APPEND "quillory_tests_${quillory_suite}" "${CMAKE_MATCH_1}")
  endif()
endforeach()

# A suite name another program registered already gets this program's name
# in front ("test_commands:Messages"); the programs are read in a fixed order.
function(quillory_entry name filter labels)
  get_property(taken GLOBAL PROPERTY quillory_gtest_entries)
  list(FIND taken "${name}" at)
  if(NOT at EQUAL -1)
    set(name "${quillory_program}:${name}")
  endif()
  set_property(GLOBAL APPEND PROPERTY quillory_gtest_entries "${name}")
  string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" file "${quillory_program}.${name}")
  add_test("${name}" "${quillory_exe}" "--gtest_filter=${filter}"
    "--gtest_output=json:${quillory_results}/${file}.json")
  # A filter that matched nothing must not pass as a success.
  set_tests_properties("${name}" PROPERTIES ${quillory_properties} LABELS "${labels}"
    FAIL_REGULAR_EXPRESSION "Running 0 tests from"
    REQUIRED_FILES "${quillory_exe}")
  # Slow entries start early in a parallel run rather than ending it.
  if(labels MATCHES "slow")
    set_tests_properties("${name}" PROPERTIES COST 20)
  endif()
endfunction()

file(MAKE_DIRECTORY "${quillory_results}")
foreach(suite IN LISTS quillory_suites)
  set(tests ${quillory_tests_${suite}})
  list(LENGTH tests total)
  set(labels "${quillory_program}")
  # The keyring suites share the session's Secret Service and tell their
  # accounts apart by process id: one process per test, as they were written.
  if(suite MATCHES "${quillory_slow_suites}")
    foreach(t IN LISTS tests)
      quillory_entry("${suite}.${t}" "${suite}.${t}" "${labels};slow")
    endforeach()
    continue()
  endif()
  set(slow "")
  foreach(t IN LISTS tests)
    list(FIND quillory_slow_tests "${suite}.${t}" at)
    if(NOT at EQUAL -1)
      list(APPEND slow "${suite}.${t}")
    endif()
  endforeach()
  list(LENGTH slow slow_count)
  math(EXPR rest "${total} - ${slow_count}")
  if(rest GREATER 0)
    list(JOIN slow ":" minus)
    if(minus STREQUAL "")
      quillory_entry("${suite}" "${suite}.*" "${labels}")
    else()
      quillory_entry("${suite}" "${suite}.*-${minus}" "${labels}")
    endif()
  endif()
  foreach(t IN LISTS slow)
    quillory_entry("${t}" "${t}" "${labels};slow")
  endforeach()
endforeach()

# Every listed test, for the check that no name in slow_tests.cmake is stale
# and for scripts/gtest-count.sh.
set(quillory_listed "")
foreach(suite IN LISTS quillory_suites)
  foreach(t IN LISTS quillory_tests_${suite})
    set_property(GLOBAL APPEND PROPERTY quillory_gtest_all "${suite}.${t}")
    string(APPEND quillory_listed "${suite}.${t}\n")
  endforeach()
endforeach()
file(WRITE "${quillory_results}/listed/${quillory_program}.txt" "${quillory_listed}")
