# Update frameworks: the adapters of contrib/ (SWUpdate, RAUC, Mender).
#
#   make ota-test    installs the clients and the Lua interpreters, builds
#                    korrin-e2e and korrin-sim, runs tests/ota/run.sh: first the
#                    adapters' contract tests (every documented call, every Lua
#                    SWUpdate can embed, a stub korrin), then per framework its
#                    real client installing an update that succeeds, one whose
#                    board never answers and an N32 update, against korrin-sim.
#                    Each framework runs as Debian's release and as its current
#                    one (SWUpdate 2026.05.1, RAUC 1.15.2, Mender 5.1.0), built
#                    once, under $(BUILD_DIR)/ota/, from ../shared/ota-sources
#                    when that is there (OTA_SOURCES= names another place);
#                    without it the summary says Debian's release ran alone.
#                    Each run is named by the release its program names.
#   make ota-bite    the same tests against adapters broken on purpose, one
#                    break per mend (tests/ota/bite.sh): each must fail exactly
#                    the cases that show it
#
# Root only: the tests mount in private namespaces and run a private D-Bus.

.PHONY: ota-build ota-test ota-bite

ota-build:
	@scripts/deps.sh test ota ota-src
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target korrin-e2e korrin-sim

ota-test: ota-build
	tests/ota/run.sh $(BUILD_DIR)

ota-bite: ota-build
	tests/ota/bite.sh $(BUILD_DIR)
