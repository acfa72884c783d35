# Read by ctest after the discovered tests (see CMakeLists.txt). A higher cost
# starts a test earlier when ctest runs tests in parallel.
set_tests_properties(Chaos.RandomBoardNeverFoolsTheLoader PROPERTIES COST 1000)
