# 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu).
# The binary is linked fully statically, so the one file runs on Android and
# on any arm64 Linux without libraries; qemu-aarch64-static runs the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(EVTAPE_QEMU_AARCH64 qemu-aarch64-static)
if(EVTAPE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EVTAPE_QEMU_AARCH64})
endif()
