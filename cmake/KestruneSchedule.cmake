# What each long test costs, so that ctest starts the longest first and packs the
# ones that only wait on a real-time stream several to a core.
#
# tools/test.sh gives ctest two slots per core. A test fills one slot unless this
# table says otherwise: a test that keeps a core busy fills two. COST is the time
# in seconds the test takes in its slowest build (from measured runs, rounded up);
# ctest starts the costliest first when it has no timings of its own yet (a fresh
# clone), and afterwards uses what it measured.
#
# Each row: a regular expression matched against the test's name, its cost, its slots.
set(KESTRUNE_SCHEDULE
  "^package\\.deb_builds$"                          150 2
  "^package\\.clean_install$"                       120 2
  "^RapidEngine\\."                                   85 1
  "^RapidUse\\."                                      85 1
  "^desktop\\.debian_package$"                        60 2
  "^desktop\\.install_layout$"                        30 2
  "^e2e\\.wayland$"                                    60 2
  "^e2e\\."                                           60 1
  "^BassReconnect\\.PlaysOnAfterTheSource"            55 1
  "^BassBitrates\\."                                  35 1
  "^BassShippedOptions\\.BufferStall"                 50 1
  "^BassReconnect\\.PlaysOnAfterTheServer"            45 1
  "^BassRealServers\\."                               45 1
  "^HostileCheckIn\\.Replies$"                        30 2
  "^XmlToArr\\.NestingBound$"                         20 2
  "^BassReconnectTries\\."                            20 1
  "^BassIcecastNoBurst\\."                            20 1
  "^HostileServers\\."                                17 1
  "^Servers/CheckInTrickle\\."                        16 1
  "^Servers/HostileStream\\."                         12 1
  "^SupportIcecast"                                   12 1
  "^BassIcecast\\."                                   11 1
  "^BassTls\\."                                       11 1
  "^BassShippedOptions\\."                            11 1
  "^EngineIcecast\\."                                 15 1
  "^EngineStationServers\\."                          10 1
  "^RealTitles\\."                                    10 1
  "^RealStations\\."                                  25 1
  "^TVArr\\.AgreesWithTheLineModel$"                   7 2
  "^TVArrOutOfMemory\\."                               5 2
)

# Sets COST and PROCESSORS on the named tests that have a row. Works both at
# configure time and in the scripts ctest runs after GoogleTest discovery.
function(kestrune_schedule_tests)
  foreach(test IN LISTS ARGN)
    set(rows ${KESTRUNE_SCHEDULE})
    while(rows)
      list(POP_FRONT rows pattern cost slots)
      if(test MATCHES "${pattern}")
        set_tests_properties("${test}" PROPERTIES COST ${cost} PROCESSORS ${slots})
        break()
      endif()
    endwhile()
  endforeach()
endfunction()

# For tests registered with add_test in a folder: schedules every test of it.
function(kestrune_schedule_directory)
  get_property(tests DIRECTORY PROPERTY TESTS)
  kestrune_schedule_tests(${tests})
endfunction()
