# dz_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [TEST_LABELS <labels>...])
#
# One folder is one package: every *.cpp beside the CMakeLists.txt that is not
# a *_test.cpp goes into the static library <name>; every *_test.cpp goes into
# the test binary <name>_test, whose tests CTest discovers. Headers are
# included from the project root ("internal/base/error.h").
#
# The library and the test binary are compiled with DZ_PACKAGE_<NAME>
# defined, so that a header only the package may include can refuse every
# other includer. The *.cpp files of a testing/ subfolder form the library
# <name>_testing: helpers of the package's tests (and benchmarks) that need
# its private headers; the test binary links it.
function(dz_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  string(TOUPPER "DZ_PACKAGE_${name}" package_define)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB testing_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_definitions(${name} PRIVATE ${package_define})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(testing_sources)
    add_library(${name}_testing STATIC ${testing_sources})
    target_link_libraries(${name}_testing PUBLIC ${name} ${ARG_TEST_DEPS} GTest::gmock)
    target_compile_definitions(${name}_testing PRIVATE ${package_define})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(testing_sources)
      target_link_libraries(${name}_test PRIVATE ${name}_testing)
    endif()
    target_compile_definitions(${name}_test PRIVATE
      ${package_define}
      DZ_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      DZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set(labels ${name} ${ARG_TEST_LABELS})
    gtest_discover_tests(${name}_test
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT 300)
  endif()
endfunction()
