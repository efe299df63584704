# 64-bit Arm Linux (arm64-v8a) with Debian's cross compiler
# (g++-aarch64-linux-gnu); qemu-aarch64-static runs the tests.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(EVTAPE_TRIPLE aarch64-linux-gnu)
set(EVTAPE_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
