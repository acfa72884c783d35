# cmake -DPROGRAM=... -DOUT=... -DNAME=... -DTIMEOUT=... -P suites.cmake
#
# Writes OUT for ctest: one test per GoogleTest suite of PROGRAM, named
# "SUITE.*" and running that suite alone, and NAME_TESTS, the list of them.
# The unit suites' tests each take milliseconds; started one process each,
# ctest spent more processor time starting them than they took.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE listing TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(names "")
foreach(line IN LISTS lines)
  # A suite's line: its name and a dot, then perhaps "  # TypeParam = ...".
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
    set(name "${CMAKE_MATCH_1}.*")
    list(APPEND names "${name}")
    string(APPEND script
      "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${name}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
if(names STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lists no test suite:\n${listing}")
endif()
string(APPEND script "set(${NAME}_TESTS [==[${names}]==])\n")
file(WRITE "${OUT}" "${script}")
