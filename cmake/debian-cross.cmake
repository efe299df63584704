# What the cross toolchain files share: Debian's cross compiler of
# EVTAPE_TRIPLE, its tree as the only place to find libraries and headers, a
# fully static link (one file that runs on Android and on any Linux of that
# architecture without libraries), Debian's multiarch folder of that
# architecture (EVTAPE_MULTIARCH) for libevdev, and EVTAPE_QEMU, when installed, to run
# the tests that touch no event device.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${EVTAPE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${EVTAPE_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${EVTAPE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Debian's libraries of that architecture (libevdev) live in its multiarch
# folder, outside the cross compiler's tree.
if(NOT EVTAPE_MULTIARCH)
  set(EVTAPE_MULTIARCH ${EVTAPE_TRIPLE})
endif()

find_program(EVTAPE_QEMU_${CMAKE_SYSTEM_PROCESSOR} ${EVTAPE_QEMU})
if(EVTAPE_QEMU_${CMAKE_SYSTEM_PROCESSOR})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EVTAPE_QEMU_${CMAKE_SYSTEM_PROCESSOR}})
endif()
