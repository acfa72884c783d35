# Checks the configure-time check of the wiring settings (cmake/lines.cmake)
# for both backends: what each setting takes and what it refuses.
#
#   cmake -DSOURCE_DIR=... -P wiring_settings.cmake

include("${SOURCE_DIR}/cmake/lines.cmake")
# setting|value|backend|ok or refused
set(cases
  "KORRIN_RESET_INVERTED|OFF|sysfs|ok"
  "KORRIN_RESET_INVERTED|ON|sysfs|ok"
  "KORRIN_RESET_INVERTED|on|cdev|ok"
  "KORRIN_RESET_INVERTED|Off|cdev|ok"
  "KORRIN_RESET_INVERTED||sysfs|refused"
  "KORRIN_RESET_INVERTED|inverted|sysfs|refused"
  "KORRIN_RESET_INVERTED|2|cdev|refused"
  "KORRIN_FLAG_INVERTED|ON|cdev|ok"
  "KORRIN_FLAG_INVERTED|OFF|sysfs|ok"
  "KORRIN_FLAG_INVERTED|yes|sysfs|refused"
  "KORRIN_FLAG_INVERTED|ON |cdev|refused"
  "KORRIN_RESET_DRIVE|push-pull|sysfs|ok"
  "KORRIN_RESET_DRIVE|push-pull|cdev|ok"
  "KORRIN_RESET_DRIVE|open-drain|cdev|ok"
  "KORRIN_RESET_DRIVE|open-drain|sysfs|refused"
  "KORRIN_RESET_DRIVE|open_drain|cdev|refused"
  "KORRIN_RESET_DRIVE|Open-Drain|cdev|refused"
  "KORRIN_RESET_DRIVE||cdev|refused")
set(failures "")
foreach(case IN LISTS cases)
  if(NOT case MATCHES "^([^|]*)\\|([^|]*)\\|([^|]*)\\|([^|]*)$")
    string(APPEND failures "not a case: '${case}'\n")
    continue()
  endif()
  set(setting "${CMAKE_MATCH_1}")
  set(value "${CMAKE_MATCH_2}")
  set(backend "${CMAKE_MATCH_3}")
  set(want "${CMAKE_MATCH_4}")
  korrin_wiring_problem(problem ${setting} "${value}" ${backend})
  if(want STREQUAL "ok" AND NOT problem STREQUAL "")
    string(APPEND failures "${setting}='${value}' (${backend}) refused: ${problem}\n")
  elseif(want STREQUAL "refused" AND problem STREQUAL "")
    string(APPEND failures "${setting}='${value}' (${backend}) taken, should be refused\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "wiring settings:\n${failures}")
endif()
list(LENGTH cases count)
message(STATUS "${count} wiring settings checked")
