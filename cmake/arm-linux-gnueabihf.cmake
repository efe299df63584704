# 32-bit Arm Linux (armeabi-v7a: armv7-a with VFP, Thumb-2) with Debian's cross
# compiler (g++-arm-linux-gnueabihf): for 32-bit Android user spaces, also on
# 64-bit kernels. qemu-arm-static runs the tests.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(EVTAPE_TRIPLE arm-linux-gnueabihf)
set(EVTAPE_QEMU qemu-arm-static)
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
