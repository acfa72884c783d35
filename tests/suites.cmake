# cmake -DPROGRAM=... -DOUT=... -DNAME=... -DTIMEOUT=... -DRESULTS=... -P suites.cmake
#
# Writes OUT for ctest: one test per GoogleTest suite of PROGRAM, named
# "SUITE.*" and running that suite alone, NAME_TESTS, the list of them, and
# NAME.unlisted, which runs any test of PROGRAM in none of them. Each leaves
# its report in RESULTS.
# The unit suites' tests each take milliseconds; started one process each,
# ctest spent more processor time starting them than they took.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE listing TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}")
endif()
# The parameters' texts after "#" could hold anything, ";" and "[" too,
# which a CMake list would split or join on: they go before the split.
string(REGEX REPLACE "#[^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(names "")
foreach(line IN LISTS lines)
  # A suite's line: its name and a dot.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
    set(name "${CMAKE_MATCH_1}.*")
    list(APPEND names "${name}")
    string(REPLACE "/" "_" report "${NAME}.${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${name}]==] "
      "[==[--gtest_output=xml:${RESULTS}/${report}.xml]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
if(names STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lists no test suite:\n${listing}")
endif()
# Whatever test these names miss still runs, here.
string(REPLACE ";" ":" listed "${names}")
string(APPEND script
  "add_test([==[${NAME}.unlisted]==] [==[${PROGRAM}]==] [==[--gtest_filter=-${listed}]==] "
  "[==[--gtest_output=xml:${RESULTS}/${NAME}.unlisted.xml]==])\n"
  "set_tests_properties([==[${NAME}.unlisted]==] PROPERTIES TIMEOUT ${TIMEOUT})\n")
string(APPEND script "set(${NAME}_TESTS [==[${names}]==])\n")
file(WRITE "${OUT}" "${script}")
