# The one Python of the tests and their scripts, KESTRUNE_PYTHON: Debian's
# interpreter, which has the python3-* modules the scripts use (AT-SPI, python-xlib,
# numpy), even when another python3 comes first in PATH; any python3 otherwise.
if(NOT KESTRUNE_PYTHON)
  find_program(KESTRUNE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT KESTRUNE_PYTHON)
    find_program(KESTRUNE_PYTHON NAMES python3 REQUIRED)
  endif()
endif()
