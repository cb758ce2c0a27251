# talveron_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#                  [TESTING_DEPS <targets>...] [TEST_MAIN <target>]
#                  [ONE_PROCESS <gtest filter>...] [INTEGRATION <gtest filter>...])
#
# Builds the static library talveron_<name> (alias talveron::<name>) from the
# *.cpp files of the calling folder; *_testing.cpp files (test helpers other
# packages' tests may use) form talveron_<name>_testing (alias
# talveron::<name>_testing), never part of the product library. When the
# folder has *_test.cpp files, the test program <name>_test is registered
# with CTest and linked with both: each GoogleTest case a CTest test of its
# own, except the cases each ONE_PROCESS filter (a --gtest_filter pattern such
# as "Draft2020_12/SuiteTest.*") matches, which run as one CTest test named
# after the filter. A large generated table of cases pays a process start
# (and the program's set-up) per case otherwise; a failing case still prints
# its own message in the one test's output.
#
# A *_main_testing.cpp file holds the main of test programs instead of
# GoogleTest's and forms a library of its own, talveron_<name>_main_testing
# (alias talveron::<name>_main_testing), apart from the package's test
# helpers, so that a test program can link those helpers beside GoogleTest's
# main. TEST_MAIN names the library that holds the package's test program's
# main: the tests of code that makes HTTP requests through libcurl take
# talveron::httpstream_main_testing, which starts libcurl before any test
# runs.
#
# INTEGRATION names the cases (gtest filters) that are integration tests: they
# start our built programs as processes or run a whole system end to end.
# They carry the CTest label "integration"; every other case is a unit test
# (`ctest -LE integration` runs the unit tests alone, docs/build.md).
function(talveron_package name)
  cmake_parse_arguments(ARG "" "TEST_MAIN" "DEPS;TEST_DEPS;TESTING_DEPS;ONE_PROCESS;INTEGRATION" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources "")
  set(test_sources "")
  set(testing_sources "")
  set(main_sources "")
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(src MATCHES "_main_testing\\.cpp$")
      list(APPEND main_sources "${src}")
    elseif(src MATCHES "_testing\\.cpp$")
      list(APPEND testing_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  set(target talveron_${name})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(talveron::${name} ALIAS ${target})

  set(testing_target "")
  if(TALVERON_BUILD_TESTS AND testing_sources)
    set(testing_target ${target}_testing)
    add_library(${testing_target} STATIC ${testing_sources})
    target_link_libraries(${testing_target} PUBLIC ${target} ${ARG_TESTING_DEPS} GTest::gmock GTest::gtest)
    add_library(talveron::${name}_testing ALIAS ${testing_target})
  endif()

  if(TALVERON_BUILD_TESTS AND main_sources)
    # An object library: the main is always linked, whatever else the
    # program links (GoogleTest's main is then never pulled from its archive).
    add_library(${target}_main_testing OBJECT ${main_sources})
    target_link_libraries(${target}_main_testing PUBLIC ${target} GTest::gmock GTest::gtest)
    add_library(talveron::${name}_main_testing ALIAS ${target}_main_testing)
  endif()

  if(TALVERON_BUILD_TESTS AND test_sources)
    set(test_main GTest::gtest_main)
    if(ARG_TEST_MAIN)
      set(test_main ${ARG_TEST_MAIN})
    endif()
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${target} ${testing_target} ${ARG_TEST_DEPS}
      GTest::gmock GTest::gtest ${test_main})
    talveron_register_tests(${name}_test ONE_PROCESS ${ARG_ONE_PROCESS} INTEGRATION ${ARG_INTEGRATION})
  endif()
endfunction()

# How long one test may run before CTest stops it. The sanitizer builds
# (scripts/test-sanitizers.sh) run several times slower and raise it.
set(TALVERON_TEST_TIMEOUT 300 CACHE STRING "Seconds a test may run before CTest stops it")

# talveron_register_tests(<test program> [ONE_PROCESS <gtest filter>...]
#                         [INTEGRATION <gtest filter>...]):
# registers the GoogleTest cases of a test program with CTest (see
# talveron_package). INTEGRATION "*" labels every case of the program.
function(talveron_register_tests program)
  cmake_parse_arguments(ARG "" "" "ONE_PROCESS;INTEGRATION" ${ARGN})
  # The unit cases: all but the integration cases and the one-process
  # filters.
  set(excluded ${ARG_ONE_PROCESS} ${ARG_INTEGRATION})
  if(NOT "*" IN_LIST ARG_INTEGRATION)
    set(filter_args "")
    if(excluded)
      list(JOIN excluded ":" together)
      set(filter_args TEST_FILTER "-${together}")
    endif()
    gtest_discover_tests(${program}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      ${filter_args}
      PROPERTIES TIMEOUT ${TALVERON_TEST_TIMEOUT})
  endif()
  # The integration cases, each a CTest test of its own as well.
  if(ARG_INTEGRATION)
    list(JOIN ARG_INTEGRATION ":" integration)
    if(ARG_ONE_PROCESS)
      list(JOIN ARG_ONE_PROCESS ":" together)
      string(APPEND integration "-${together}")
    endif()
    gtest_discover_tests(${program}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      TEST_FILTER "${integration}"
      PROPERTIES TIMEOUT ${TALVERON_TEST_TIMEOUT} LABELS integration)
  endif()
  foreach(filter ${ARG_ONE_PROCESS})
    string(REGEX REPLACE "\\.\\*$" "" test_name "${filter}")
    add_test(NAME "${test_name}" COMMAND ${program} "--gtest_filter=${filter}"
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    set_tests_properties("${test_name}" PROPERTIES TIMEOUT ${TALVERON_TEST_TIMEOUT})
  endforeach()
endfunction()

# talveron_program(<name> DEPS <targets>...): a program from the *.cpp files
# of the calling folder (test files excluded).
function(talveron_program name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER all_sources EXCLUDE REGEX "_test\\.cpp$")
  add_executable(${name} ${all_sources})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endfunction()

# --- Build cost ---------------------------------------------------------------
# The rules below keep the compile time per line low as the tree grows
# (scripts/build-stats.sh measures it). They are applied once, after every
# folder has declared its targets (talveron_apply_build_rules() at the end of
# the top CMakeLists.txt), so a new package or test program gets them without
# asking.
#
# Test code is every target that links GoogleTest (the *_test programs and the
# *_testing libraries) and every target of the stand-ins under testing/. In optimised builds its own sources compile with
# TALVERON_TEST_CXX_FLAGS (optimisation and debug level only): the libraries
# and programs the tests link keep the build type's flags, so the tests still
# exercise the product code as shipped. Flags given in CMAKE_CXX_FLAGS (e.g.
# sanitizers) reach test code as before. Debug builds are left alone.
# Test code carries no debug information: GoogleTest names the file and line
# of a failure itself, and even line tables (-g1) cost a test unit 13% of its
# time. The sanitizer builds (scripts/test-sanitizers.sh) ask for -g1, so
# their reports give the lines of test code too; for a debugger use a Debug
# build, or a folder configured with -DTALVERON_TEST_CXX_FLAGS=-Og;-g.
set(TALVERON_TEST_CXX_FLAGS "-Og;-g0" CACHE STRING
  "Optimisation and debug flags of test sources in RelWithDebInfo, Release and MinSizeRel builds (empty: the build type's)")
#
# Benchmark programs (targets that link Google Benchmark) keep the build
# type's optimisation but carry no debug information of their own
# (TALVERON_BENCH_CXX_FLAGS): debug information never changes the code GCC
# generates, and at -O2 it costs a benchmark unit about 40% of its time. The
# libraries they link keep theirs, so a profile of a benchmark still names
# the lines of the code it measures.
set(TALVERON_BENCH_CXX_FLAGS "-g0" CACHE STRING
  "Flags of benchmark sources in RelWithDebInfo, Release and MinSizeRel builds (empty: the build type's)")
#
# Unity builds: the sources of a target are compiled in batches, one unit per
# batch, so the headers every file includes are parsed, and their templates
# instantiated and compiled, once per batch instead of once per file. Files of
# one target therefore must not define equal names in anonymous namespaces.
# A target whose files still clash is listed in TALVERON_UNITY_EXCLUDE (or
# sets its UNITY_BUILD property itself, which is then left alone).
# Library batches are large: at -O2 a unit spends most of its time
# instantiating and compiling the templates it uses (nlohmann/json, fmt,
# Boost, std), and every batch compiles its own copy of each. The store
# library compiled as one unit costs about 60% of the CPU time of the same
# files in batches of 8. The price is that editing one file recompiles its
# whole batch: while working on one library, configure a build folder with
# -DTALVERON_UNITY_BATCH_SIZE=8 (or -DTALVERON_UNITY_BUILD=OFF).
# Test batches of 16 already hold all the files of every test program but the
# store's; one unit of its 31 files costs the same as two.
option(TALVERON_UNITY_BUILD "Compile the sources of each target in batches (CMake unity build)" ON)
set(TALVERON_UNITY_BATCH_SIZE 48 CACHE STRING "Source files per unity batch of libraries and programs")
set(TALVERON_TEST_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity batch of test code")
if(NOT DEFINED TALVERON_UNITY_EXCLUDE)
  set(TALVERON_UNITY_EXCLUDE "")
endif()

function(talveron_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    talveron_collect_targets("${sub}" sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(talveron_is_test_target target out)
  get_target_property(libs ${target} LINK_LIBRARIES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(result FALSE)
  if(libs AND ("GTest::gtest" IN_LIST libs OR "GTest::gmock" IN_LIST libs OR "GTest::gtest_main" IN_LIST libs))
    set(result TRUE)
  endif()
  # The stand-ins under testing/ (fake pilot, fake model providers, MCP
  # server, agent probe, ...) exist only for the tests and are built as
  # test code, GoogleTest or not.
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${dir}" NORMALIZE under_source)
  if(under_source)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
    if(rel MATCHES "^testing(/|$)")
      set(result TRUE)
    endif()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(talveron_is_bench_target target out)
  get_target_property(libs ${target} LINK_LIBRARIES)
  set(result FALSE)
  if(libs AND ("benchmark::benchmark" IN_LIST libs OR "benchmark::benchmark_main" IN_LIST libs))
    set(result TRUE)
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(talveron_apply_build_rules)
  talveron_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(LENGTH sources source_count)
    talveron_is_test_target(${target} is_test)
    if(is_test AND TALVERON_TEST_CXX_FLAGS)
      target_compile_options(${target} PRIVATE
        "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${TALVERON_TEST_CXX_FLAGS}>")
    endif()
    talveron_is_bench_target(${target} is_bench)
    if(is_bench AND NOT is_test AND TALVERON_BENCH_CXX_FLAGS)
      target_compile_options(${target} PRIVATE
        "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${TALVERON_BENCH_CXX_FLAGS}>")
    endif()
    get_target_property(unity ${target} UNITY_BUILD)
    if(TALVERON_UNITY_BUILD AND source_count GREATER 1 AND NOT target IN_LIST TALVERON_UNITY_EXCLUDE
       AND unity STREQUAL "unity-NOTFOUND")
      set(batch ${TALVERON_UNITY_BATCH_SIZE})
      if(is_test)
        set(batch ${TALVERON_TEST_UNITY_BATCH_SIZE})
      endif()
      set_target_properties(${target} PROPERTIES
        UNITY_BUILD ON
        UNITY_BUILD_MODE BATCH
        UNITY_BUILD_BATCH_SIZE ${batch})
    endif()
  endforeach()
endfunction()
