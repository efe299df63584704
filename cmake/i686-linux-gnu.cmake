# 32-bit x86 Linux (the Android ABI x86: older emulator images) with Debian's
# cross compiler (g++-i686-linux-gnu); qemu-i386-static runs the tests.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(EVTAPE_TRIPLE i686-linux-gnu)
set(EVTAPE_QEMU qemu-i386-static)
set(EVTAPE_MULTIARCH i386-linux-gnu)
# The Android x86 ABI has SSE3; with it doubles are computed as doubles, not
# in the x87 unit's wider registers (-d 0.000002 is 2 us, not 1).
set(CMAKE_CXX_FLAGS_INIT "-march=i686 -msse3 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
