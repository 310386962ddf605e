# Shared build helpers: one library per component folder, its unit tests in tests/.

# tavrin_component(NAME [DEPS lib...] [SOURCES file...])
# Builds a static library from the folder's *.cpp/*.c (or the SOURCES given), and when a
# tests/ folder exists, one gtest executable <NAME>_tests labelled "unit".
function(tavrin_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;TEST_DEPS" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(TAVRIN_UNIT_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(test_srcs)
      tavrin_unit_test(${name}_tests SOURCES ${test_srcs} DEPS ${name} ${ARG_TEST_DEPS})
    endif()
  endif()
endfunction()

# tavrin_unit_test(NAME SOURCES ... DEPS ... [LABELS ...])
function(tavrin_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT TAVRIN_UNIT_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set(labels unit ${ARG_LABELS})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300)
  # The earlier release's second build registers a twin of a suite it builds twice with the
  # suite's final labels, read once the suite's folder has set them.
  set_property(GLOBAL APPEND PROPERTY TAVRIN_UNIT_TEST_TARGETS ${name})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _tavrin_note_test_properties [[${name}]])")
endfunction()

function(_tavrin_note_test_properties name)
  get_test_property(${name} LABELS labels)
  get_test_property(${name} TIMEOUT timeout)
  set_target_properties(${name} PROPERTIES TAVRIN_TEST_LABELS "${labels}" TAVRIN_TEST_TIMEOUT ${timeout})
endfunction()

# tavrin_fuzz_target(NAME SOURCES ... DEPS ... [CORPUS dir])
# With TAVRIN_FUZZ the target is a libFuzzer binary run for a bounded smoke under the "fuzz"
# label; without it, the same entry point is driven over its seed corpus as a unit test so
# regression inputs keep running in every build.
function(tavrin_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  set(corpus ${ARG_CORPUS})
  if(NOT corpus)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz
                                           TAVRIN_FUZZ_CORPUS ${corpus})
  if(TAVRIN_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  endif()
  tavrin_fuzz_test(${name} ${name})
endfunction()

# tavrin_fuzz_test(NAME TARGET): the test of a fuzz target (or of its twin of an earlier release)
# over the target's seed corpus: the bounded smoke with TAVRIN_FUZZ, else the replay.
function(tavrin_fuzz_test name target)
  get_target_property(corpus ${target} TAVRIN_FUZZ_CORPUS)
  if(TAVRIN_FUZZ)
    set(work ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -E env TAVRIN_FUZZ_SECONDS=$ENV{TAVRIN_FUZZ_SECONDS}
              ${CMAKE_SOURCE_DIR}/scripts/fuzz-smoke $<TARGET_FILE:${target}> ${corpus} ${work})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  else()
    add_test(NAME ${name}_replay COMMAND ${target} ${corpus})
    set_tests_properties(${name}_replay PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

# tavrin_benchmark(NAME SOURCES ... DEPS ...): Google Benchmark executable under build/bench.
# bench/common (the short mode and the reporter that prints ratios) is on its include path.
function(tavrin_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  # Global, so that the second build can link the twin of a benchmark from the top directory.
  find_package(benchmark REQUIRED GLOBAL)
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/common)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# tavrin_add_subfolders(): adds every folder below the current one that has a CMakeLists.txt,
# so a new benchmark, fuzz target or test support folder needs no list to be kept.
function(tavrin_add_subfolders)
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
