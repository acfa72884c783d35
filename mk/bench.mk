# `make bench`: HEX loading and frame preparation timed against objcopy on 2 and
# 16 MiB images, the growth between them and the peak memory of a 16 MiB load,
# and the same for whole runs of korrin-image; the hot paths one by one (Google Benchmark); korrin's transfer phase at
# 921600 baud beside a minimal reference sender, and with a UART driver's
# tcdrain() modelled at HZ=100 and HZ=250.
# BENCH_ARGS=--strict makes a missed load goal fail the target.
BENCH_ARGS ?=

.PHONY: bench
bench:
	@scripts/deps.sh test bench
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS) -DKORRIN_BENCH=ON
	cmake --build $(BUILD_DIR) -j $(JOBS) --target korrin-bench korrin-transfer-bench korrin-micro-bench
	$(BUILD_DIR)/bench/korrin-bench $(BENCH_ARGS)
	$(BUILD_DIR)/bench/korrin-micro-bench
	$(BUILD_DIR)/bench/korrin-transfer-bench
