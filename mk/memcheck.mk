# The end-to-end suite (but the 200 chaos sessions, whose time bounds leave
# no room for valgrind) with every run of the program under valgrind memcheck:
# an invalid access, or a leak, makes the program exit 99 and its test fail.
MEMCHECK = valgrind -q --error-exitcode=99 --leak-check=full \
           --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
# Two tests per processor, not make test's three: under valgrind the tests
# keep the processors busy instead of waiting.
MEMCHECK_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: memcheck
memcheck:
	@scripts/deps.sh test memcheck
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target e2e_tests korrin-e2e korrin-sim
	cd $(BUILD_DIR) && KORRIN_E2E_LAUNCHER="$(MEMCHECK)" \
	  ctest -L e2e -E Chaos --output-on-failure --no-tests=error -j $(MEMCHECK_JOBS)
