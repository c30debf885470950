# kestrune_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [ENV <VAR=value...>] [TIMEOUT <s>])
# One GoogleTest executable per module, registered with CTest as one test per test case.
function(kestrune_add_test name)
  if(NOT KESTRUNE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             KESTRUNE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT ${T_TIMEOUT})
  # gtest_discover_tests flattens list-valued properties, so labels and the
  # environment are set by a script CTest runs after the discovered tests are loaded.
  if(T_LABELS OR T_ENV)
    set(_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE "${_script}"
         "foreach(_t IN LISTS ${name}_TESTS)\n"
         "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS [==[${T_LABELS}]==] ENVIRONMENT [==[${T_ENV}]==])\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_script}")
  endif()
endfunction()
