# Configures the project afresh, as a board build would be without settings,
# and checks what the shipped program's sources are compiled with. The test
# build's short pauses and relative paths must never reach a board, nor
# warnings as errors a user's build.
#
#   cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... [-DCXX_COMPILER=...] -P shipped_settings.cmake

# Each source of the program and the setting it must be built with.
set(expected
  "src/main.cpp|KORRIN_SETTLE_MS=1000"
  "src/main.cpp|KORRIN_N32_MARKER=\\\"/root/N32\\\""
  "src/main.cpp|KORRIN_STATE_DIR=\\\"/var/lib/korrin\\\""
  "src/stm32.cpp|KORRIN_RESET_HOLD_MS=200"
  "src/serial.cpp|KORRIN_READ_TIMEOUT_MS=5000"
  "src/gpio.cpp|KORRIN_GPIO_DIR=\\\"/sys/class/gpio\\\""
  "src/gpio.cpp|KORRIN_GPIO_CDEV=0"
  "src/gpio_cdev.cpp|KORRIN_GPIO_DEV_DIR=\\\"/dev\\\""
  "src/stm32.cpp|KORRIN_RESET_LINE=\\\"136\\\""
  "src/stm32.cpp|KORRIN_FLAG_LINE=\\\"226\\\""
  "src/stm32.cpp|KORRIN_RESET_INVERTED=0"
  "src/stm32.cpp|KORRIN_FLAG_INVERTED=0"
  "src/stm32.cpp|KORRIN_RESET_OPEN_DRAIN=0")
# Settings only a test build may have: the stand-ins for the kernel's GPIO
# ioctls and for what a device node is.
set(forbidden "KORRIN_GPIO_IOCTL" "KORRIN_GPIO_STAT")

file(REMOVE_RECURSE "${SCRATCH_DIR}")
set(compiler)
if(CXX_COMPILER)
  set(compiler "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${SCRATCH_DIR}" -G "Unix Makefiles"
          -DBUILD_TESTING=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON ${compiler}
  RESULT_VARIABLE configured
  OUTPUT_VARIABLE log
  ERROR_VARIABLE log)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "a fresh configure failed:\n${log}")
endif()

file(READ "${SCRATCH_DIR}/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
set(failures "")
foreach(entry IN LISTS expected)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 source)
  list(GET entry 1 define)
  set(found FALSE)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    string(JSON command GET "${commands}" ${i} command)
    if(file STREQUAL "${SOURCE_DIR}/${source}" AND command MATCHES "/korrin\\.dir/")
      set(found TRUE)
      string(FIND "${command} " " -D${define} " at)
      if(at LESS 0)
        string(APPEND failures "${source} is not built with ${define}:\n  ${command}\n")
      endif()
      foreach(name IN LISTS forbidden)
        string(FIND "${command}" " -D${name}" at)
        if(at GREATER_EQUAL 0)
          string(APPEND failures "${source} is built with ${name}:\n  ${command}\n")
        endif()
      endforeach()
    endif()
  endforeach()
  if(NOT found)
    string(APPEND failures "no compile command for ${source} of the program\n")
  endif()
endforeach()
# Warnings stay warnings in a user's build: a compiler other than ours may
# find one, and that must not stop a board's build.
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  string(JSON command GET "${commands}" ${i} command)
  if("${command} " MATCHES " -Werror ")
    string(APPEND failures "${file} is built with warnings as errors:\n  ${command}\n")
  endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH_DIR}")
if(failures)
  message(FATAL_ERROR "the shipped program's settings are wrong:\n${failures}")
endif()
message(STATUS "the shipped program is built with the shipped settings")
