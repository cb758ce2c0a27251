# talveron_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#                  [TESTING_DEPS <targets>...])
#
# Builds the static library talveron_<name> (alias talveron::<name>) from the
# *.cpp files of the calling folder; *_testing.cpp files (test helpers other
# packages' tests may use) form talveron_<name>_testing (alias
# talveron::<name>_testing), never part of the product library. When the
# folder has *_test.cpp files, the test program <name>_test is registered
# with CTest and linked with both.
function(talveron_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TESTING_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources "")
  set(test_sources "")
  set(testing_sources "")
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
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

  if(TALVERON_BUILD_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${target} ${testing_target} ${ARG_TEST_DEPS}
      GTest::gmock GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES TIMEOUT 300)
  endif()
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
