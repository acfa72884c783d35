# The shipped program on an emulated 32-bit ARM board.
#
#   make board-test [BOARD_ARGS=...]   boots a qemu vexpress-a15 board once per case
#                                      and runs the static armhf korrin, built with the
#                                      default settings, against korrin-sim on the host
#                                      (tests/board/run.sh; BOARD_ARGS e.g. "--only n32",
#                                      "--keep DIR")
#
# Build directories: build-board-armhf (the board program), $(BUILD_DIR) (korrin-sim
# and korrin-board-levels); the kernel, device tree and initramfs are cached in
# $(BOARD_ASSETS).

BOARD_BUILD   := build-board-armhf
BOARD_ASSETS   = $(BUILD_DIR)/board
BOARD_ARGS    ?=

.PHONY: board-test

board-test:
	@scripts/deps.sh build test cross armhf board
	tests/board/assets.sh $(BOARD_ASSETS)
	cmake -S . -B $(BOARD_BUILD) $(call CROSS_CMAKE_ARGS,armhf)
	cmake --build $(BOARD_BUILD) --target korrin -j $(JOBS)
	$(CROSS_TRIPLET_armhf)-strip --strip-all -o $(BOARD_BUILD)/korrin.stripped $(BOARD_BUILD)/korrin
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) --target korrin-sim korrin-board-levels -j $(JOBS)
	tests/board/run.sh --program $(BOARD_BUILD)/korrin.stripped --sim $(BUILD_DIR)/tools/sim/korrin-sim \
	  --levels $(BUILD_DIR)/tests/board/korrin-board-levels --assets $(BOARD_ASSETS) $(BOARD_ARGS)
