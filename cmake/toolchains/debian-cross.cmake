# What the Debian cross toolchain files share; each sets KORRIN_CROSS_TRIPLET,
# KORRIN_QEMU_NAME and the processor first, then includes this file.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${KORRIN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KORRIN_CROSS_TRIPLET}-g++)

# Headers and libraries come from the cross tree, or from Debian's multiarch
# packages of the board's architecture (nettle-dev:armhf puts its archive in
# /usr/lib/<triplet>); build tools from the host.
set(CMAKE_LIBRARY_ARCHITECTURE ${KORRIN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${KORRIN_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets CMake and CTest run the target's programs on this machine.
find_program(KORRIN_QEMU ${KORRIN_QEMU_NAME})
if(KORRIN_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORRIN_QEMU} -L /usr/${KORRIN_CROSS_TRIPLET})
endif()
