.PHONY: demo
demo:
	@scripts/deps.sh test
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target korrin-e2e korrin-sim
	@scripts/demo.sh $(BUILD_DIR)
