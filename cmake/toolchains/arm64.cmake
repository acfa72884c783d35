# Cross build for 64-bit ARM boards (Debian arm64).
#   cmake -S . -B build-cross-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake -DKORRIN_STATIC=ON
# Debian packages: g++-aarch64-linux-gnu (scripts/deps.sh cross); qemu-user to run the result here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KORRIN_CROSS_TRIPLET aarch64-linux-gnu)
set(KORRIN_DEB_ARCH arm64)  # Architecture field of a package built with this file

set(CMAKE_C_COMPILER ${KORRIN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KORRIN_CROSS_TRIPLET}-g++)

# Headers and libraries come from the cross tree only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KORRIN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets CMake and CTest run the target's programs on this machine.
find_program(KORRIN_QEMU qemu-aarch64)
if(KORRIN_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORRIN_QEMU} -L /usr/${KORRIN_CROSS_TRIPLET})
endif()
