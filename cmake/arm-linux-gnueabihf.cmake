# 32-bit Arm Linux (armeabi-v7a: armv7-a with VFP, Thumb-2) with Debian's cross
# compiler (g++-arm-linux-gnueabihf), linked fully statically, so that the one
# file runs on 32-bit Android user spaces, also on 64-bit kernels, and on any
# armhf Linux. qemu-arm-static runs the tests that touch no event device.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(EVTAPE_QEMU_ARM qemu-arm-static)
if(EVTAPE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EVTAPE_QEMU_ARM})
endif()
