# Read by CTest after every program's suites are registered: a renamed test
# would silently lose its label, so say so (once every program has listed).
include(${CMAKE_CURRENT_LIST_DIR}/slow_tests.cmake)
get_property(quillory_unlisted GLOBAL PROPERTY quillory_gtest_unlisted)
if(quillory_unlisted)
  return()
endif()
get_property(quillory_all GLOBAL PROPERTY quillory_gtest_all)
foreach(t IN LISTS quillory_slow_tests)
  list(FIND quillory_all "${t}" quillory_at)
  if(quillory_at EQUAL -1)
    message(WARNING "tests/slow_tests.cmake names ${t}, which no test program lists")
  endif()
endforeach()
