# qelmira_test(NAME SOURCES a.cc b.cc LIBS x y): a GoogleTest binary whose cases CTest runs
# one process each, so process-wide state (the caches, the HTTP client) starts fresh.
function(qelmira_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
