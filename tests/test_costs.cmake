# Read by ctest after the discovered tests (see CMakeLists.txt). ctest starts
# the tests of higher cost first when it runs them in parallel; in a fresh
# build, before it has timed a run of its own, these costs are all it has.
# Started last, the long tests below set the wall time at the end, each
# alone; started first, they wait on their time-outs while the short tests
# run beside them.
#
# A regular expression over the test names and a cost, about the seconds
# the tests took on a quiet two-core machine (a unit suite, "SUITE.*", is one
# test: tests/suites.cmake). The 200 chaos sessions take
# longest by far. A name that no longer matches only loses its head start.
set(korrin_test_costs
  "^Chaos\\.RandomBoardNeverFoolsTheLoader$" 1000
  "^Update\\.SlowLineIsWaitedForByItsOwnPace$" 10
  "^Variants/LateAnswers\\." 6
  "^ImageCheck\\.SignalLeavesNoPartialImage$" 4
  "^Transfers/BrokenTransfer\\..*/SilentBoard" 4
  "^Update\\.KilledHalfwayTheNextRunDeliversTheImage$" 3
  "^Update\\.LateAnswerAndItsResendsAnswerAreNotTakenForTheNextFrame$" 3
  "^SerialPort\\.\\*$" 4
  "^Table/HexFromTools\\.\\*$" 3
  "/SpanJustUnderSixteenMiB" 2
  "^Gpio\\.\\*$|^Table/HexLayouts\\.\\*$" 1.5
  "^Update\\.ABoardThatWasNeverResetHearsNothing$" 2
  "^Answers/NoUsableAnswer\\..*/silence" 2
  "EachConnectCyclePulsesTheResetLine" 1.5
  "^Update\\.TwoRunsAtOnceOnOnePortOneWins$" 1
  "^Update\\.N32TargetGetsTheFourthArgument$" 1)

set(korrin_tests ${unit_tests_TESTS} ${sim_tests_TESTS} ${e2e_tests_TESTS} ${image_tests_TESTS})
list(LENGTH korrin_test_costs korrin_cost_items)
math(EXPR korrin_last_cost "${korrin_cost_items} - 1")
foreach(korrin_test IN LISTS korrin_tests)
  foreach(i RANGE 0 ${korrin_last_cost} 2)
    list(GET korrin_test_costs ${i} korrin_pattern)
    if(korrin_test MATCHES "${korrin_pattern}")
      math(EXPR i "${i} + 1")
      list(GET korrin_test_costs ${i} korrin_cost)
      set_tests_properties("${korrin_test}" PROPERTIES COST ${korrin_cost})
      break()
    endif()
  endforeach()
endforeach()
