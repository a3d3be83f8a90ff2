# dz_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [TEST_LABELS <labels>...])
#
# One folder is one package: every *.cpp beside the CMakeLists.txt that is not
# a *_test.cpp goes into the static library <name>; every *_test.cpp goes into
# the test binary <name>_test, whose tests CTest discovers. Headers are
# included from the project root ("internal/base/error.h").
function(dz_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      DZ_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      DZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set(labels ${name} ${ARG_TEST_LABELS})
    gtest_discover_tests(${name}_test
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT 300)
  endif()
endfunction()
