# Thin wrapper around CMake. `make test` is what CI runs.
BUILD_DIR  ?= build
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 2 )))

# A new build directory is made for Ninja where it is installed (make test
# installs it): it schedules the many small targets better than make does (a
# fresh make test about 8 % sooner). One that exists keeps its generator.
CONFIGURE   = gen=; [ -e $(BUILD_DIR)/CMakeCache.txt ] || ! command -v ninja > /dev/null || gen="-G Ninja"; \
	      cmake $$gen -S . -B $(BUILD_DIR)

.PHONY: all build test clean

all: build

build:
	@scripts/deps.sh build
	$(CONFIGURE) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	@test -e $(BUILD_DIR)/tests/unit_tests || \
	  echo "make: built korrin, korrin-sim and korrin-image in $(BUILD_DIR); the tests need GoogleTest (libgtest-dev; make test installs it)"

test:
	@scripts/deps.sh test
	$(CONFIGURE) -DKORRIN_REQUIRE_TESTS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS)

clean:
	rm -rf build build-*

# More targets (demo, bench, fuzz, memcheck, install, cross, package, board-test) live in mk/.
-include mk/*.mk
