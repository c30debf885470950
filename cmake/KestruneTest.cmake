include(${CMAKE_CURRENT_LIST_DIR}/KestruneSchedule.cmake)
set(KESTRUNE_SCHEDULE_FILE ${CMAKE_CURRENT_LIST_DIR}/KestruneSchedule.cmake)

# kestrune_add_test(<name> SOURCES <files...> LIBS <targets...> LABELS <labels...> [ENV <VAR=value...>] [TIMEOUT <s>])
# One GoogleTest executable per module, registered with CTest as one test per test case.
function(kestrune_add_test name)
  if(NOT KESTRUNE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "kestrune_add_test(${name}): every test is registered with LABELS")
  endif()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kestrune_settings GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             KESTRUNE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT ${T_TIMEOUT})
  # gtest_discover_tests flattens list-valued properties, so labels, the environment
  # and the schedule (cmake/KestruneSchedule.cmake) are set by a script CTest runs
  # after the discovered tests are loaded.
  set(_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  # Tests labelled "long" run for minutes in real time: a high cost makes CTest
  # start them first, beside the rest.
  set(_cost "")
  if("long" IN_LIST T_LABELS)
    set(_cost " COST 100000")
  endif()
  file(WRITE "${_script}"
       "include([==[${KESTRUNE_SCHEDULE_FILE}]==])\n"
       "foreach(_t IN LISTS ${name}_TESTS)\n"
       "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS [==[${T_LABELS}]==] ENVIRONMENT [==[${T_ENV}]==]${_cost})\n"
       "endforeach()\n"
       "kestrune_schedule_tests(\${${name}_TESTS})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_script}")
endfunction()

# kestrune_add_test_objects(<name> SOURCES <files...> LIBS <targets...>)
# Test sources that several test executables share, compiled once: an object
# library compiled like the tests (GoogleTest, the source and build folders),
# named in each executable's LIBS. An object library rather than a static one,
# because every object of it is linked whether or not the test sources refer to
# it: a global GoogleTest environment or a test that only registers itself is kept.
function(kestrune_add_test_objects name)
  if(NOT KESTRUNE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  add_library(${name} OBJECT ${T_SOURCES})
  target_link_libraries(${name} PUBLIC ${T_LIBS} GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             KESTRUNE_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()
