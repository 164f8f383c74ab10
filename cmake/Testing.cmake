# qelmira_test(NAME [SERIAL] SOURCES a.cc b.cc LIBS x y): a GoogleTest binary whose cases CTest
# runs one process each, so process-wide state (the caches, the HTTP client) starts fresh. SERIAL
# runs each case with no other test beside it, for cases that time what arrives at a double.
function(qelmira_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 RUN_SERIAL ${serial})
endfunction()
