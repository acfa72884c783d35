# Shipping: install, cross builds for boards, the emulated end-to-end run, the
# Debian package.
#
#   make install [PREFIX=/usr/local] [DESTDIR=]   korrin, korrin.1, korrin-sim,
#                [INSTALL_STRIP=1]                korrin-image, korrin-image.1
#                                                 (stripped with INSTALL_STRIP=1)
#   make uninstall [DESTDIR=]                     removes what the last install put in place
#   make cross [ARCH=armhf|arm64]                 static board program: out/$(ARCH)/korrin
#                                                 (stripped) and out/$(ARCH)/korrin.debug
#                                                 (its symbols); no ARCH: both
#              [BOARD_CMAKE_ARGS=-DKORRIN_...]    board settings (kept in the build's cache)
#   make cross-test [CROSS_TEST_ARCH=armhf]       the end-to-end suite with the static
#                                                 board program under qemu
#   make package [ARCH=armhf|arm64]               out/deb/korrin_<version>_<arch>.deb, checked;
#                                                 no ARCH: this machine's architecture
#
# Build directories: $(BUILD_DIR) (install, and the native side of cross-test),
# build-cross-$(ARCH), build-cross-test-$(CROSS_TEST_ARCH), build-package.

PREFIX  ?= /usr/local
DESTDIR ?=

CROSS_ARCHES         := armhf arm64
CROSS_TRIPLET_armhf  := arm-linux-gnueabihf
CROSS_TRIPLET_arm64  := aarch64-linux-gnu
CROSS_QEMU_armhf     := qemu-arm
CROSS_QEMU_arm64     := qemu-aarch64
# What `file` says about a binary of each architecture.
CROSS_FILE_armhf     := ELF 32-bit LSB executable, ARM, EABI5
CROSS_FILE_arm64     := ELF 64-bit LSB executable, ARM aarch64
CROSS_OUT            := out
CROSS_CMAKE_ARGS      = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/$(1).cmake \
                        -DKORRIN_STATIC=ON -DBUILD_TESTING=OFF -DKORRIN_BENCH=OFF

CROSS_TEST_ARCH      ?= armhf
CROSS_TEST_DIR        = build-cross-test-$(CROSS_TEST_ARCH)
# The settings every test build of the program uses (see CMakeLists.txt).
CROSS_TEST_SETTINGS  := -DKORRIN_GPIO_DIR=sys/class/gpio -DKORRIN_GPIO_DEV_DIR=dev -DKORRIN_N32_MARKER=root/N32 \
                        -DKORRIN_STATE_DIR=var/lib/korrin \
                        -DKORRIN_READ_TIMEOUT_MS=300 -DKORRIN_SETTLE_MS=20 -DKORRIN_RESET_HOLD_MS=20
E2E_ARGS             ?=
BOARD_CMAKE_ARGS     ?=

PACKAGE_DIR           = $(if $(ARCH),build-cross-$(ARCH),build-package)
PACKAGE_OUT          := $(CROSS_OUT)/deb

.PHONY: install uninstall cross $(addprefix cross-,$(CROSS_ARCHES)) cross-test package clean-ship

# --- install ----------------------------------------------------------------

# The whole tree is built, tests included, as `make build` does.
install:
	@scripts/deps.sh build test
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" $(if $(filter 1 yes,$(INSTALL_STRIP)),--strip)

# The manifest lists the installed paths without DESTDIR: give the same DESTDIR
# as to the install.
uninstall:
	@test -f $(BUILD_DIR)/install_manifest.txt || { echo "uninstall: nothing installed from $(BUILD_DIR)"; exit 1; }
	@while IFS= read -r f || [ -n "$$f" ]; do \
	  [ -n "$$f" ] || continue; echo "rm -f $(DESTDIR)$$f"; rm -f "$(DESTDIR)$$f"; \
	done < $(BUILD_DIR)/install_manifest.txt

# --- cross builds -----------------------------------------------------------

cross: $(if $(ARCH),cross-$(ARCH),$(addprefix cross-,$(CROSS_ARCHES)))

$(addprefix cross-,$(CROSS_ARCHES)): cross-%:
	@scripts/deps.sh build cross $*
	cmake -S . -B build-cross-$* $(call CROSS_CMAKE_ARGS,$*) $(BOARD_CMAKE_ARGS)
	cmake --build build-cross-$* --target korrin -j $(JOBS)
	@set -e; \
	bin=build-cross-$*/korrin; out=$(CROSS_OUT)/$*; tool=$(CROSS_TRIPLET_$*); \
	file -b $$bin | grep -q '^$(CROSS_FILE_$*)' || { echo "$$bin is no $* executable: $$(file -b $$bin)"; exit 1; }; \
	file -b $$bin | grep -q 'statically linked' || { echo "$$bin is not statically linked: $$(file -b $$bin)"; exit 1; }; \
	mkdir -p $$out; \
	$$tool-objcopy --only-keep-debug $$bin $$out/korrin.debug; \
	$$tool-strip --strip-all -o $$out/korrin $$bin; \
	(cd $$out && $$tool-objcopy --add-gnu-debuglink=korrin.debug korrin); \
	echo "$$out/korrin: $$(file -b $$out/korrin)"; \
	echo "$$out/korrin: $$(stat -c %s $$out/korrin) bytes (symbols in $$out/korrin.debug)"

# Any other architecture.
cross-%:
	@echo "cross: unknown architecture '$*'; choose one of: $(CROSS_ARCHES)"; exit 2

# --- end-to-end suite under emulation ---------------------------------------

# The board program built for CROSS_TEST_ARCH with the test settings runs under
# qemu against the native simulator; the suite itself runs natively.
cross-test:
	@case " $(CROSS_ARCHES) " in *" $(CROSS_TEST_ARCH) "*) ;; \
	  *) echo "cross-test: unknown architecture '$(CROSS_TEST_ARCH)'; choose one of: $(CROSS_ARCHES)"; exit 2 ;; esac
	@scripts/deps.sh test cross $(CROSS_TEST_ARCH)
	cmake -S . -B $(CROSS_TEST_DIR) $(call CROSS_CMAKE_ARGS,$(CROSS_TEST_ARCH)) $(CROSS_TEST_SETTINGS)
	cmake --build $(CROSS_TEST_DIR) --target korrin -j $(JOBS)
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	@set -e; \
	program=$(CURDIR)/$(CROSS_TEST_DIR)/korrin; \
	launcher=$$(command -v $(CROSS_QEMU_$(CROSS_TEST_ARCH))); \
	suite=$(BUILD_DIR)/tests/e2e_tests; \
	file -b $$program | grep -q '^$(CROSS_FILE_$(CROSS_TEST_ARCH))' || { echo "$$program is no $(CROSS_TEST_ARCH) executable"; exit 1; }; \
	file -b $$program | grep -q 'statically linked' || { echo "$$program is not statically linked"; exit 1; }; \
	test -x "$$suite" || { echo "cross-test: $$suite was not built"; exit 1; }; \
	scratch=$$(mktemp -d); trap 'rm -rf "$$scratch"' EXIT; \
	echo "cross-test: checking that $$launcher runs the program"; \
	status=0; answer=$$(cd "$$scratch" && "$$launcher" "$$program" -no-such-option) || status=$$?; \
	case "$$status:$$answer" in \
	  "255:Unknown option: -no-such-option"*) ;; \
	  *) echo "cross-test: the emulated program answered status $$status:"; echo "$$answer"; exit 1 ;; \
	esac; \
	echo "cross-test: KORRIN_E2E_PROGRAM=$$program KORRIN_E2E_LAUNCHER=$$launcher $$suite $(E2E_ARGS)"; \
	start=$$(date +%s); \
	KORRIN_E2E_PROGRAM="$$program" KORRIN_E2E_LAUNCHER="$$launcher" "$$suite" $(E2E_ARGS); \
	echo "cross-test: the emulated suite took $$(( $$(date +%s) - start )) s"

# --- Debian package -----------------------------------------------------------

# Builds the package (from a cross build when ARCH is given), then checks what
# it holds without running anything in it.
package: $(if $(ARCH),cross-$(ARCH))
	@scripts/deps.sh build package
ifeq ($(ARCH),)
	cmake -S . -B $(PACKAGE_DIR) -DBUILD_TESTING=OFF -DKORRIN_BENCH=OFF
	cmake --build $(PACKAGE_DIR) -j $(JOBS)
endif
	rm -f $(PACKAGE_DIR)/korrin_*.deb
	cd $(PACKAGE_DIR) && cpack -G DEB
	@set -e; \
	arch=$(if $(ARCH),$(ARCH),$$(dpkg --print-architecture)); \
	version=$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(PACKAGE_DIR)/CMakeCache.txt); \
	name=korrin_$${version}_$$arch.deb; \
	mkdir -p $(PACKAGE_OUT); \
	test -f $(PACKAGE_DIR)/$$name || { echo "package: cpack made no $$name"; exit 1; }; \
	cp $(PACKAGE_DIR)/$$name $(PACKAGE_OUT)/$$name; \
	deb=$(PACKAGE_OUT)/$$name; \
	echo "package: checking $$deb"; \
	dpkg-deb --info $$deb; \
	dpkg-deb --contents $$deb; \
	for field in Package:korrin Version:$$version Architecture:$$arch Section:electronics; do \
	  got=$$(dpkg-deb --field $$deb $${field%%:*}); \
	  [ "$$got" = "$${field#*:}" ] || { echo "package: $${field%%:*} is '$$got', not '$${field#*:}'"; exit 1; }; \
	done; \
	for field in Maintainer Description; do \
	  [ -n "$$(dpkg-deb --field $$deb $$field)" ] || { echo "package: no $$field"; exit 1; }; \
	done; \
	scratch=$$(mktemp -d); trap 'rm -rf "$$scratch"' EXIT; \
	dpkg -x $$deb $$scratch; \
	test -x $$scratch/usr/bin/korrin || { echo "package: no usr/bin/korrin"; exit 1; }; \
	test -f $$scratch/usr/share/man/man1/korrin.1 || { echo "package: no usr/share/man/man1/korrin.1"; exit 1; }; \
	extra=$$(cd $$scratch && find . ! -type d ! -path ./usr/bin/korrin ! -path ./usr/share/man/man1/korrin.1); \
	[ -z "$$extra" ] || { echo "package: unexpected files:"; echo "$$extra"; exit 1; }; \
	cmp -s $$scratch/usr/share/man/man1/korrin.1 docs/korrin.1 || { echo "package: korrin.1 differs from docs/korrin.1"; exit 1; }; \
	warnings=$$(groff -man -Tutf8 -ww -z $$scratch/usr/share/man/man1/korrin.1 2>&1); \
	[ -z "$$warnings" ] || { echo "package: korrin.1 renders with warnings:"; echo "$$warnings"; exit 1; }; \
	kind=$$(file -b $$scratch/usr/bin/korrin); \
	case "$$arch" in \
	  armhf|arm64) want=$$(if [ $$arch = armhf ]; then echo '$(CROSS_FILE_armhf)'; else echo '$(CROSS_FILE_arm64)'; fi); \
	    case "$$kind" in "$$want"*"statically linked"*) ;; *) echo "package: korrin is '$$kind'"; exit 1 ;; esac ;; \
	  *) case "$$kind" in ELF*) ;; *) echo "package: korrin is '$$kind'"; exit 1 ;; esac ;; \
	esac; \
	case "$$kind" in *"not stripped"*) echo "package: korrin is not stripped"; exit 1 ;; esac; \
	depends=$$(dpkg-deb --field $$deb Depends); \
	case "$$kind" in \
	  *dynamically*) case "$$depends" in *libc6*) ;; *) echo "package: Depends '$$depends' lacks libc6"; exit 1 ;; esac ;; \
	esac; \
	echo "package: usr/bin/korrin: $$kind"; \
	echo "package: Depends: $${depends:-(none)}"; \
	echo "package: $$deb is good"

# --- clean ------------------------------------------------------------------

clean: clean-ship

clean-ship:
	rm -rf $(addprefix $(CROSS_OUT)/,$(CROSS_ARCHES)) $(PACKAGE_OUT)
