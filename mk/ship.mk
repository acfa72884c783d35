# Shipping: install, cross builds for boards, the emulated end-to-end run, the
# Debian package.
#
#   make install [PREFIX=/usr/local] [DESTDIR=]   korrin, korrin.1, korrin-sim,
#                [INSTALL_STRIP=1]                korrin-image, korrin-image.1
#                                                 (stripped with INSTALL_STRIP=1)
#   make install-tools [PREFIX=/usr/local]        the build machine's tools alone: korrin-sim,
#                      [DESTDIR=]                 korrin-image, korrin-image.1 (no korrin that
#                                                 would drive this machine's GPIO lines)
#   make uninstall [DESTDIR=]                     removes what the last install put in place
#   make cross [ARCH=armhf|arm64]                 static board program: out/$(ARCH)/korrin
#                                                 (stripped) and out/$(ARCH)/korrin.debug
#                                                 (its symbols); no ARCH: both
#              [BOARD_CMAKE_ARGS=-DKORRIN_...]    board settings (kept in the build's cache)
#   make cross-test [CROSS_TEST_ARCH=armhf]       the end-to-end suite with the static
#                                                 board program under qemu
#   make package [ARCH=armhf|arm64]               out/deb/korrin_<version>_<arch>.deb (korrin
#              [BOARD_CMAKE_ARGS=-DKORRIN_...]    linked dynamically against the C library, for
#                                                 Debian boards, and the build's state directory)
#                                                 and out/deb/korrin-ota_<version>_all.deb
#                                                 (the adapters), checked with lintian;
#                                                 no ARCH: this machine's architecture
#   make package-test                             this machine's packages installed, run, removed
#                                                 and purged in a fresh Debian 12 chroot (root)
#
# Build directories: $(BUILD_DIR) (install, and the native side of cross-test),
# build-cross-$(ARCH), build-cross-test-$(CROSS_TEST_ARCH), build-package and
# build-package-$(ARCH), build-package-test (the chroot).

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

PACKAGE_DIR           = $(if $(ARCH),build-package-$(ARCH),build-package)
PACKAGE_OUT          := $(CROSS_OUT)/deb
PACKAGE_ARCH          = $(if $(ARCH),$(ARCH),$(shell dpkg --print-architecture))
# The Debian boards' build: dynamically linked against the C library only,
# with the flags dpkg-buildflags gives Debian's own packages for the board's
# architecture, every hardening on (_FORTIFY_SOURCE, the stack protector,
# relro and now); build type None, as debhelper builds: those flags alone.
PACKAGE_BUILDFLAGS    = DEB_BUILD_MAINT_OPTIONS=hardening=+all $(if $(ARCH),DEB_HOST_ARCH=$(ARCH)) dpkg-buildflags --get
PACKAGE_CMAKE_ARGS    = $(if $(ARCH),-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/$(ARCH).cmake) \
                        -DKORRIN_STATIC=OFF -DBUILD_TESTING=OFF -DKORRIN_BENCH=OFF -DKORRIN_IMAGE=OFF \
                        -DCMAKE_BUILD_TYPE=None \
                        "-DCMAKE_CXX_FLAGS=$$($(PACKAGE_BUILDFLAGS) CPPFLAGS) $$($(PACKAGE_BUILDFLAGS) CXXFLAGS)" \
                        "-DCMAKE_EXE_LINKER_FLAGS=-static-libstdc++ -static-libgcc $$($(PACKAGE_BUILDFLAGS) LDFLAGS)"
PACKAGE_STRIP         = $(if $(ARCH),$(CROSS_TRIPLET_$(ARCH))-strip,strip)

.PHONY: install install-tools uninstall cross $(addprefix cross-,$(CROSS_ARCHES)) cross-test package package-test clean-ship

# --- install ----------------------------------------------------------------

# The whole tree is built, tests included, as `make build` does.
install:
	@scripts/deps.sh build test
	cmake -S . -B $(BUILD_DIR) -DKORRIN_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" $(if $(filter 1 yes,$(INSTALL_STRIP)),--strip)
	@[ "$(PREFIX)" = /usr ] || echo "install: korrin is in $(PREFIX)/bin; the adapters' settings (/etc/korrin/ota.conf) and the package use /usr/bin/korrin: set KORRIN there, or install with PREFIX=/usr"

# korrin itself stays out: a build with the shipped settings drives the GPIO
# lines of the machine it runs on.
install-tools:
	@scripts/deps.sh build
	cmake -S . -B $(BUILD_DIR) -DKORRIN_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target korrin-sim korrin-image
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --component sim $(if $(filter 1 yes,$(INSTALL_STRIP)),--strip)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --component image $(if $(filter 1 yes,$(INSTALL_STRIP)),--strip)

# The manifests (install_manifest_<component>.txt after install-tools) list
# the installed paths without DESTDIR: give the same DESTDIR as to the install.
uninstall:
	@set -- $(BUILD_DIR)/install_manifest*.txt; test -f "$$1" || { echo "uninstall: nothing installed from $(BUILD_DIR)"; exit 1; }; \
	for manifest; do \
	  while IFS= read -r f || [ -n "$$f" ]; do \
	    [ -n "$$f" ] || continue; echo "rm -f $(DESTDIR)$$f"; rm -f "$(DESTDIR)$$f"; \
	  done < "$$manifest"; \
	done

# --- cross builds -----------------------------------------------------------

cross: $(if $(ARCH),cross-$(ARCH),$(addprefix cross-,$(CROSS_ARCHES)))

$(addprefix cross-,$(CROSS_ARCHES)): cross-%:
	@scripts/deps.sh build cross $*
	cmake -S . -B build-cross-$* $(call CROSS_CMAKE_ARGS,$*) -DKORRIN_WERROR=$(WERROR) $(BOARD_CMAKE_ARGS)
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
	cmake -S . -B $(CROSS_TEST_DIR) $(call CROSS_CMAKE_ARGS,$(CROSS_TEST_ARCH)) -DKORRIN_WERROR=ON $(CROSS_TEST_SETTINGS)
	cmake --build $(CROSS_TEST_DIR) --target korrin -j $(JOBS)
	cmake -S . -B $(BUILD_DIR) -DKORRIN_WERROR=ON $(CMAKE_ARGS)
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

# --- Debian packages ----------------------------------------------------------

# The static program of `make cross` stays what boards without Debian get.
package:
	@case "$(ARCH)" in ""|armhf|arm64) ;; *) echo "package: unknown architecture '$(ARCH)'; choose one of: $(CROSS_ARCHES)"; exit 2 ;; esac
	@scripts/deps.sh build package $(if $(ARCH),cross $(ARCH))
	cmake -S . -B $(PACKAGE_DIR) $(PACKAGE_CMAKE_ARGS) -DKORRIN_WERROR=$(WERROR) $(BOARD_CMAKE_ARGS)
	cmake --build $(PACKAGE_DIR) --target korrin -j $(JOBS)
	@version=$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(PACKAGE_DIR)/CMakeCache.txt); \
	state=$$(sed -n 's/^KORRIN_STATE_DIR:STRING=//p' $(PACKAGE_DIR)/CMakeCache.txt); \
	scripts/package.sh $(PACKAGE_ARCH) $(PACKAGE_DIR)/korrin "$$version" $(PACKAGE_OUT) $(PACKAGE_STRIP) "$$state"

# Needs root (debootstrap, chroot); CI runs it, `make test` does not.
package-test:
	@[ "$$(id -u)" -eq 0 ] || { echo "package-test: run as root (it makes and enters a chroot)"; exit 1; }
	$(MAKE) package ARCH=
	@scripts/deps.sh package-test
	@version=$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-package/CMakeCache.txt); \
	scripts/package-test.sh build-package-test $(PACKAGE_OUT)/korrin_$${version}_$$(dpkg --print-architecture).deb \
	  $(PACKAGE_OUT)/korrin-ota_$${version}_all.deb "$$version"

# --- clean ------------------------------------------------------------------

clean: clean-ship

clean-ship:
	rm -rf $(addprefix $(CROSS_OUT)/,$(CROSS_ARCHES)) $(PACKAGE_OUT)
