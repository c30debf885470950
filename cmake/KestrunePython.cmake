# The one Python of the tests and their scripts, KESTRUNE_PYTHON: Debian's
# interpreter, which has the python3-* modules the scripts use (AT-SPI, python-xlib,
# numpy), even when another python3 comes first in PATH; any python3 otherwise.
if(NOT KESTRUNE_PYTHON)
  find_program(KESTRUNE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT KESTRUNE_PYTHON)
    find_program(KESTRUNE_PYTHON NAMES python3 REQUIRED)
  endif()
endif()

# kestrune_add_script_test(<name> <script> [ARGS <arg>...] LABELS <label>...
#                          [TIMEOUT <s>] [SKIP_RETURN_CODE <code>] [RESOURCE_LOCK <name>])
# A test that is one run of a Python script of the project, with KESTRUNE_PYTHON.
# SKIP_RETURN_CODE is for a build configured without what the script checks, on
# purpose (the script says why); a missing tool fails.
function(kestrune_add_script_test name script)
  cmake_parse_arguments(T "" "TIMEOUT;SKIP_RETURN_CODE;RESOURCE_LOCK" "ARGS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "kestrune_add_script_test(${name}): every test is registered with LABELS")
  endif()
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrune_add_script_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  add_test(NAME ${name} COMMAND "${KESTRUNE_PYTHON}" "${script}" ${T_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  foreach(p TIMEOUT SKIP_RETURN_CODE RESOURCE_LOCK)
    if(DEFINED T_${p})
      set_tests_properties(${name} PROPERTIES ${p} "${T_${p}}")
    endif()
  endforeach()
endfunction()
