# QELMIRA_FUZZ: a clang build of the libFuzzer targets (fuzz/) and of what they link, with
# AddressSanitizer and UndefinedBehaviorSanitizer. Tests and benchmarks are left out.
option(QELMIRA_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(QELMIRA_FUZZ_RUNS 20000 CACHE STRING "Inputs each fuzz target's CTest entry runs")

if(QELMIRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QELMIRA_FUZZ needs clang (for example CC=clang-19 CXX=clang++-19)")
  endif()
  if(QELMIRA_SANITIZE OR QELMIRA_TSAN)
    message(FATAL_ERROR "QELMIRA_FUZZ brings its own sanitizers; leave QELMIRA_SANITIZE and QELMIRA_TSAN off")
  endif()
  # Coverage instrumentation everywhere; only the fuzz executables link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined
                      -fsanitize-coverage-ignorelist=${CMAKE_SOURCE_DIR}/fuzz/coverage-ignorelist.txt)
  add_link_options(-fsanitize=address,undefined)
  set(QELMIRA_TESTS OFF)
  set(QELMIRA_BENCH OFF)
  enable_testing()
endif()

# qelmira_fuzz_target(NAME SOURCES a.cc LIBS x y SEEDS dir [DEPENDS target]): the executable
# fuzz_NAME, and a CTest entry that runs it briefly from its seeds so that CI keeps it alive.
# New inputs go to a corpus in the build tree, never into the seed folder.
function(qelmira_fuzz_target name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS;DEPENDS" ${ARGN})
  set(exe fuzz_${name})
  add_executable(${exe} ${F_SOURCES})
  target_link_libraries(${exe} PRIVATE ${F_LIBS})
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-bin)
  if(F_DEPENDS)
    add_dependencies(${exe} ${F_DEPENDS})
  endif()
  add_dependencies(fuzz_targets ${exe})

  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  set(artifacts ${CMAKE_BINARY_DIR}/fuzz-artifacts)
  file(MAKE_DIRECTORY ${corpus} ${artifacts})
  add_test(NAME ${exe}
           COMMAND ${exe} -runs=${QELMIRA_FUZZ_RUNS} -seed=1 -timeout=20 -close_fd_mask=1 -print_final_stats=1
                   -artifact_prefix=${artifacts}/${name}- ${corpus} ${F_SEEDS})
  set_tests_properties(${exe} PROPERTIES TIMEOUT 900 LABELS fuzz)
  # For scripts/fuzz.sh: one line per target, "name executable corpus seeds".
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${name} ${CMAKE_BINARY_DIR}/fuzz-bin/${exe} ${corpus} ${F_SEEDS}\n")
endfunction()
