# Update frameworks: the adapters of contrib/ (SWUpdate, RAUC, Mender) run by
# the frameworks' real Debian clients, each installing an update whose
# adapter runs korrin's test build against korrin-sim.
#
#   make ota-test    installs the clients, runs tests/ota/run.sh: per framework
#                    an update that succeeds, one whose board never answers and
#                    an N32 update, then checks that nothing was left behind
#   make ota-bite    the same tests against adapters broken on purpose (korrin's
#                    exit status ignored; the N32 image dropped): they must fail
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
