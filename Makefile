# Thin wrapper around CMake. `make test` is what CI runs.
BUILD_DIR  ?= build
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 3 )))
# Warnings as errors: the project's own check, on in make test, the board
# test's builds and CI (.ci/run exports WERROR=ON); off in the builds users
# make (make, make install, make cross, make package).
WERROR     ?= OFF

# A new build directory is made for Ninja where it is installed (make test
# installs it): it schedules the many small targets better than make does (a
# fresh make test about 8 % sooner). It is made for clang++ and its linker
# where they are installed (make test installs them) and CXX names no
# compiler: clang compiles GoogleTest's expansions in half g++'s time, the
# bulk of make test's build. A compiler or linker flags in CMAKE_ARGS come
# later and win. g++ builds the whole suite in CI's sanitizer run, and the
# boards' programs. One that exists keeps its generator and compiler.
CONFIGURE   = gen=; cxx=; ld=; \
	      if [ ! -e $(BUILD_DIR)/CMakeCache.txt ]; then \
	        ! command -v ninja > /dev/null || gen="-G Ninja"; \
	        if [ -z "$$CXX" ] && command -v clang++ > /dev/null; then \
	          cxx=-DCMAKE_CXX_COMPILER=clang++; \
	          ! command -v ld.lld > /dev/null || ld=-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld; \
	        fi; \
	      fi; \
	      cmake $$gen $$cxx $$ld -S . -B $(BUILD_DIR)

.PHONY: all build test clean

all: build

build:
	@scripts/deps.sh build
	$(CONFIGURE) -DKORRIN_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	@test -e $(BUILD_DIR)/tests/unit_tests || \
	  echo "make: built korrin, korrin-sim and korrin-image in $(BUILD_DIR); the tests need GoogleTest (libgtest-dev; make test installs it)"

test:
	@scripts/deps.sh test
	$(CONFIGURE) -DKORRIN_REQUIRE_TESTS=ON -DKORRIN_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS)

clean:
	rm -rf build build-*

# More targets (demo, bench, fuzz, memcheck, install, cross, package, board-test) live in mk/.
-include mk/*.mk
