# The shipped program on an emulated 32-bit ARM board.
#
#   make board-test [BOARD_ARGS=...]   boots a qemu vexpress-a15 board once per case
#                                      and runs the static armhf korrin, built with the
#                                      shipped settings (and, for the cases of other GPIO
#                                      numbering and of the character device, with other
#                                      line settings), against korrin-sim on the host;
#                                      tests/board/run.sh records, korrin-board-check
#                                      judges (BOARD_ARGS e.g. "--only n32", "--keep DIR").
#                                      On the host, as root, the first run installs
#                                      qemu-system-arm, cpio, device-tree-compiler,
#                                      srecord and e2fsprogs (the boot sync's SD card),
#                                      adds dpkg's armhf architecture, runs apt-get
#                                      update when the armhf lists are missing or stale,
#                                      and downloads (apt-get download, nothing installed)
#                                      the armhf kernel, busybox-static, strace, libc6 and
#                                      util-linux (flock) into $(BOARD_ASSETS)
#                                      (tests/board/assets.sh)
#   make board-inputs                  only builds what board-test runs
#
# Build directories: build-board-armhf (the board program and the helpers
# korrin-board-line, -beat and -stop), build-board-armhf-lines,
# build-board-armhf-cdev, -inverted, -cdev-inverted, -open-drain, $(BUILD_DIR) (korrin-sim and
# korrin-board-levels); the kernel, device tree and initramfs are cached in
# $(BOARD_ASSETS). They are written under an flock of $(BOARD_LOCK), which run.sh
# also takes while it copies them, so runs at the same time in one tree do not
# read each other's half-written files. The board build drops its cache every
# time: what an earlier configure set (a -DKORRIN_... by hand) never reaches
# the program under test.

BOARD_BUILD   := build-board-armhf
BOARD_ASSETS   = $(BUILD_DIR)/board
BOARD_LOCK    := $(BOARD_BUILD)/board.lock
BOARD_ARGS    ?=
# Two more builds of the board program, for the board whose GPIO banks are
# numbered dynamically and carry line names (tests/board/assets.sh): sysfs
# with the lines by name and by chip label and offset, and the character
# device with the other two forms.
BOARD_LINES_BUILD    := build-board-armhf-lines
BOARD_LINES_SETTINGS := -DKORRIN_GPIO=sysfs -DKORRIN_RESET_LINE=MCU_RESET -DKORRIN_FLAG_LINE=8ff04000.gpio:2
BOARD_CDEV_BUILD     := build-board-armhf-cdev
BOARD_CDEV_SETTINGS  := -DKORRIN_GPIO=cdev -DKORRIN_RESET_LINE=8ff00000.gpio:8 -DKORRIN_FLAG_LINE=MCU_UPDATE
# The board's wiring: both lines inverted by a buffer between the SoC and the
# microcontroller, through sysfs and through the character device; and the
# reset driven open-drain (not inverted), as where the SoC shares the
# microcontroller's reset pin with its own pull-up. An inverted reset and an
# open-drain one are two builds, so that each case shows its own physical
# levels: together they would be a third wiring (held = let go high).
BOARD_INVERTED_BUILD         := build-board-armhf-inverted
BOARD_INVERTED_SETTINGS      := -DKORRIN_RESET_INVERTED=ON -DKORRIN_FLAG_INVERTED=ON
BOARD_CDEV_INVERTED_BUILD    := build-board-armhf-cdev-inverted
BOARD_CDEV_INVERTED_SETTINGS := -DKORRIN_GPIO=cdev -DKORRIN_RESET_LINE=8ff00000.gpio:8 -DKORRIN_FLAG_LINE=MCU_UPDATE -DKORRIN_RESET_INVERTED=ON -DKORRIN_FLAG_INVERTED=ON
BOARD_OPEN_DRAIN_BUILD       := build-board-armhf-open-drain
BOARD_OPEN_DRAIN_SETTINGS    := -DKORRIN_GPIO=cdev -DKORRIN_RESET_LINE=8ff00000.gpio:8 -DKORRIN_FLAG_LINE=MCU_UPDATE -DKORRIN_RESET_DRIVE=open-drain

# board_program DIR SETTINGS: the stripped static armhf program in DIR/korrin.stripped
define board_program
	rm -f $(1)/CMakeCache.txt
	cmake -S . -B $(1) $(call CROSS_CMAKE_ARGS,armhf) -DKORRIN_WERROR=ON $(2)
	cmake --build $(1) --target korrin -j $(JOBS)
	$(CROSS_TRIPLET_armhf)-strip --strip-all -o $(1)/korrin.stripped $(1)/korrin
endef

.PHONY: board-test board-inputs board-inputs-locked

board-test: board-inputs
	tests/board/run.sh --program $(BOARD_BUILD)/korrin.stripped \
	  --program-lines $(BOARD_LINES_BUILD)/korrin.stripped --program-cdev $(BOARD_CDEV_BUILD)/korrin.stripped \
	  --program-inverted $(BOARD_INVERTED_BUILD)/korrin.stripped \
	  --program-cdev-inverted $(BOARD_CDEV_INVERTED_BUILD)/korrin.stripped \
	  --program-open-drain $(BOARD_OPEN_DRAIN_BUILD)/korrin.stripped \
	  --line-helper $(BOARD_BUILD)/korrin-board-line --beat-helper $(BOARD_BUILD)/korrin-board-beat \
	  --stop-helper $(BOARD_BUILD)/korrin-board-stop \
	  --sim $(BUILD_DIR)/tools/sim/korrin-sim --levels $(BUILD_DIR)/tests/board/korrin-board-levels \
	  --check $(BUILD_DIR)/tests/board/check/korrin-board-check --assets $(BOARD_ASSETS) \
	  --lock $(BOARD_LOCK) $(BOARD_ARGS)

board-inputs:
	@scripts/deps.sh build test cross armhf board
	@mkdir -p $(BOARD_BUILD)
	flock $(BOARD_LOCK) $(MAKE) --no-print-directory board-inputs-locked

board-inputs-locked:
	tests/board/assets.sh $(BOARD_ASSETS)
	$(call board_program,$(BOARD_BUILD),)
	$(call board_program,$(BOARD_LINES_BUILD),$(BOARD_LINES_SETTINGS))
	$(call board_program,$(BOARD_CDEV_BUILD),$(BOARD_CDEV_SETTINGS))
	$(call board_program,$(BOARD_INVERTED_BUILD),$(BOARD_INVERTED_SETTINGS))
	$(call board_program,$(BOARD_CDEV_INVERTED_BUILD),$(BOARD_CDEV_INVERTED_SETTINGS))
	$(call board_program,$(BOARD_OPEN_DRAIN_BUILD),$(BOARD_OPEN_DRAIN_SETTINGS))
	$(CROSS_TRIPLET_armhf)-g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -s \
	  -o $(BOARD_BUILD)/korrin-board-line tests/board/line.cpp
	$(CROSS_TRIPLET_armhf)-g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -s \
	  -o $(BOARD_BUILD)/korrin-board-beat tests/board/beat.cpp
	$(CROSS_TRIPLET_armhf)-g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -s \
	  -o $(BOARD_BUILD)/korrin-board-stop tests/board/stop.cpp
	cmake -S . -B $(BUILD_DIR) -DKORRIN_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) --target korrin-sim korrin-board-levels korrin-board-check -j $(JOBS)
