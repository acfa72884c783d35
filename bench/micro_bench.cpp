// The loading hot paths one by one, under Google Benchmark: the CRC of one
// page, frame preparation of a whole map, page-map writes as a HEX file makes
// them, and reading a 2 MiB image from its file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "hexfile.h"
#include "memmap.h"

namespace {

constexpr uint32_t RECORD = 16;  // bytes per data record, as objcopy writes them

void pageCrc(benchmark::State& state) {
    const std::vector<uint8_t> page = randomBytes(MEM_PAGE_SIZE, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16(page.data(), static_cast<int>(page.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * MEM_PAGE_SIZE);
}
BENCHMARK(pageCrc);

// Fills a map the way a file of 16-byte records does, and cuts it into frames.
void fillMap(MemMap* map, const std::vector<uint8_t>& image) {
    mmapInit(map);
    for (uint32_t at = 0; at < image.size(); at += RECORD)
        mmapPut(map, FLASH + at, RECORD, image.data() + at);
    mmapFinish(map);
}

void pageMapWrites(benchmark::State& state) {
    const std::vector<uint8_t> image = randomBytes(static_cast<size_t>(state.range(0)), 2);
    for (auto _ : state) {
        MemMap map;
        fillMap(&map, image);
        mmapDelete(&map);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(pageMapWrites)->Arg(2 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void framePreparation(benchmark::State& state) {
    MemMap map;
    fillMap(&map, randomBytes(static_cast<size_t>(state.range(0)), 3));
    for (auto _ : state)
        fillPacket(&map);
    mmapDelete(&map);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(framePreparation)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

void readTwoMiBFile(benchmark::State& state) {
    const ScratchDir scratch("korrin-micro");
    if (scratch.path().empty()) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path hex = scratch.path() / "image.hex";
    writeHex(hex, FLASH, randomBytes(2 << 20, 4));
    const auto textBytes = static_cast<int64_t>(std::filesystem::file_size(hex));
    for (auto _ : state) {
        MemMap map;
        HexFault fault{};
        if (readHexFile(hex.c_str(), &map, &fault) != HEX_LOADED)
            state.SkipWithError("the image did not load");
        mmapDelete(&map);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * textBytes);
}
BENCHMARK(readTwoMiBFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
