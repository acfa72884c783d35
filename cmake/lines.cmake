# The checks of a GPIO line setting (KORRIN_RESET_LINE, KORRIN_FLAG_LINE), the
# same forms the program takes apart at run time (gpio_parse_spec):
#   a number       the kernel's global GPIO number, sysfs only; no leading zero
#   CHIP:OFFSET    CHIP a chip's label or gpiochipN, OFFSET the line on it
#   NAME           a line name from the device tree
# Labels and names: 1 to 31 of letters, digits and _ . , + - /, not beginning
# with + or -.
#
# korrin_line_problem(OUT TEXT BACKEND) sets OUT to why TEXT is no line
# setting for BACKEND (sysfs or cdev), or to "" when it is one.

set(KORRIN_LINE_NAME_MAX 31)       # the kernel keeps 32 bytes of a label or name
set(KORRIN_LINE_OFFSET_MAX 65535)  # more lines than any chip has
set(KORRIN_LINE_NUMBER_MAX 2147483647)

function(korrin_line_name_problem out what text)
  string(LENGTH "${text}" length)
  if(length EQUAL 0)
    set(${out} "the ${what} is empty" PARENT_SCOPE)
  elseif(length GREATER KORRIN_LINE_NAME_MAX)
    set(${out} "the ${what} is longer than ${KORRIN_LINE_NAME_MAX} characters" PARENT_SCOPE)
  elseif(NOT text MATCHES "^[A-Za-z0-9_.,/][A-Za-z0-9_.,+/-]*$")
    set(${out} "the ${what} may hold only letters, digits and _ . , + - /, and may not begin with + or -"
        PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# A decimal number without a leading zero, at most max.
function(korrin_line_number_problem out what text max)
  string(LENGTH "${text}" length)
  if(NOT text MATCHES "^(0|[1-9][0-9]*)$" OR length GREATER 10)
    set(${out} "the ${what} must be a decimal number without a leading zero" PARENT_SCOPE)
  elseif(text GREATER max)
    set(${out} "the ${what} is more than ${max}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(korrin_line_problem out text backend)
  if(text MATCHES "^([^:]*):(.*)$")
    set(offset "${CMAKE_MATCH_2}")
    korrin_line_name_problem(problem "chip" "${CMAKE_MATCH_1}")
    if(problem STREQUAL "")
      korrin_line_number_problem(problem "offset" "${offset}" ${KORRIN_LINE_OFFSET_MAX})
    endif()
  elseif(text MATCHES "^[0-9]+$")
    korrin_line_number_problem(problem "line number" "${text}" ${KORRIN_LINE_NUMBER_MAX})
    if(problem STREQUAL "" AND NOT backend STREQUAL "sysfs")
      set(problem "a global line number needs KORRIN_GPIO=sysfs; give CHIP:OFFSET or a line name")
    endif()
  else()
    korrin_line_name_problem(problem "line name" "${text}")
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# How the board wires the lines (KORRIN_RESET_INVERTED, KORRIN_FLAG_INVERTED:
# OFF or ON; KORRIN_RESET_DRIVE: push-pull or open-drain, the character
# device only: sysfs has no way to drive a line open-drain).
#
# korrin_wiring_problem(OUT SETTING VALUE BACKEND) sets OUT to why VALUE is no
# value of SETTING for BACKEND (sysfs or cdev), or to "" when it is one.
function(korrin_wiring_problem out setting value backend)
  set(problem "")
  if(setting STREQUAL "KORRIN_RESET_DRIVE")
    if(NOT value MATCHES "^(push-pull|open-drain)$")
      set(problem "must be push-pull or open-drain")
    elseif(value STREQUAL "open-drain" AND NOT backend STREQUAL "cdev")
      set(problem "open-drain needs KORRIN_GPIO=cdev: sysfs drives a line push-pull only")
    endif()
  else()
    # Strictly OFF or ON: CMake takes a word it does not know for false.
    string(TOUPPER "${value}" upper)
    if(NOT upper MATCHES "^(ON|OFF)$")
      set(problem "must be OFF or ON")
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()
