# Cross build for 32-bit ARM boards with hardware floating point (Debian armhf).
#   cmake -S . -B build-cross-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake -DKORRIN_STATIC=ON
# Debian packages: g++-arm-linux-gnueabihf (scripts/deps.sh cross); qemu-user to run the result here.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KORRIN_CROSS_TRIPLET arm-linux-gnueabihf)
set(KORRIN_QEMU_NAME qemu-arm)
set(KORRIN_DEB_ARCH armhf)  # Architecture field of a package built with this file
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
