# 32-bit x86 Linux (the Android ABI x86: older emulator images) with Debian's
# cross compiler (g++-i686-linux-gnu), linked fully statically.
# qemu-i386-static runs the tests that touch no event device.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# The Android x86 ABI has SSE3; with it doubles are computed as doubles, not
# in the x87 unit's wider registers (-d 0.000002 is 2 us, not 1).
set(CMAKE_CXX_FLAGS_INIT "-march=i686 -msse3 -mfpmath=sse")
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(EVTAPE_QEMU_I386 qemu-i386-static)
if(EVTAPE_QEMU_I386)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EVTAPE_QEMU_I386})
endif()
