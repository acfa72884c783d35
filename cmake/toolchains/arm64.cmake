# Cross build for 64-bit ARM boards (Debian arm64).
#   cmake -S . -B build-cross-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake -DKORRIN_STATIC=ON
# Debian packages: g++-aarch64-linux-gnu (scripts/deps.sh cross); qemu-user to run the result here.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KORRIN_CROSS_TRIPLET aarch64-linux-gnu)
set(KORRIN_QEMU_NAME qemu-aarch64)
set(KORRIN_DEB_ARCH arm64)  # Architecture field of a package built with this file
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
