# The shipped program on an emulated 32-bit ARM board.
#
#   make board-test [BOARD_ARGS=...]   boots a qemu vexpress-a15 board once per case
#                                      and runs the static armhf korrin, built with the
#                                      shipped settings, against korrin-sim on the host
#                                      (tests/board/run.sh; BOARD_ARGS e.g. "--only n32",
#                                      "--keep DIR")
#   make board-inputs                  only builds what board-test runs
#
# Build directories: build-board-armhf (the board program), $(BUILD_DIR) (korrin-sim
# and korrin-board-levels); the kernel, device tree and initramfs are cached in
# $(BOARD_ASSETS). They are written under an flock of $(BOARD_LOCK), which run.sh
# also takes while it copies them, so runs at the same time in one tree do not
# read each other's half-written files. The board build drops its cache every
# time: what an earlier configure set (a -DKORRIN_... by hand) never reaches
# the program under test.

BOARD_BUILD   := build-board-armhf
BOARD_ASSETS   = $(BUILD_DIR)/board
BOARD_LOCK    := $(BOARD_BUILD)/board.lock
BOARD_ARGS    ?=

.PHONY: board-test board-inputs board-inputs-locked

board-test: board-inputs
	tests/board/run.sh --program $(BOARD_BUILD)/korrin.stripped --sim $(BUILD_DIR)/tools/sim/korrin-sim \
	  --levels $(BUILD_DIR)/tests/board/korrin-board-levels --assets $(BOARD_ASSETS) \
	  --lock $(BOARD_LOCK) $(BOARD_ARGS)

board-inputs:
	@scripts/deps.sh build test cross armhf board
	@mkdir -p $(BOARD_BUILD)
	flock $(BOARD_LOCK) $(MAKE) --no-print-directory board-inputs-locked

board-inputs-locked:
	tests/board/assets.sh $(BOARD_ASSETS)
	rm -f $(BOARD_BUILD)/CMakeCache.txt
	cmake -S . -B $(BOARD_BUILD) $(call CROSS_CMAKE_ARGS,armhf)
	cmake --build $(BOARD_BUILD) --target korrin -j $(JOBS)
	$(CROSS_TRIPLET_armhf)-strip --strip-all -o $(BOARD_BUILD)/korrin.stripped $(BOARD_BUILD)/korrin
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) --target korrin-sim korrin-board-levels -j $(JOBS)
