# Cross build for 32-bit ARM Linux, hard-float ABI (Debian armhf), against the
# multiarch packages of the build machine: libraries in /usr/lib/arm-linux-gnueabihf,
# headers shared with the native packages in /usr/include.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# With a sysroot (-DKALDRIX_SYSROOT=DIR or -DCMAKE_SYSROOT=DIR: the target's own headers and
# libraries, such as a box's SDK or scripts/make-sysroot's tree) it builds against that tree's C
# and C++ headers and libraries only, and runs the tests on its libraries; see the sysroot part
# below. A box's SDK with a cross compiler of its own names it with -DCMAKE_C_COMPILER and
# -DCMAKE_CXX_COMPILER.
#
# Test programs run under user-mode qemu through CMAKE_CROSSCOMPILING_EMULATOR,
# so CTest and gtest_discover_tests need no binfmt registration.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ARMHF_TRIPLET arm-linux-gnueabihf)

if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${ARMHF_TRIPLET}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${ARMHF_TRIPLET}-g++)
endif()

# Debian's cross gcc already searches /usr/include (after its own libc and
# libstdc++ headers) and /usr/lib/arm-linux-gnueabihf, so no extra -I or -L is
# needed; CMake sees /usr/include as implicit and never adds it as -isystem,
# which would put the native glibc headers ahead of the ARM ones.
set(CMAKE_LIBRARY_ARCHITECTURE ${ARMHF_TRIPLET})

# GCC notes on every std::vector<double> iterator that its passing changed in
# GCC 7.1; everything here is built with GCC 12, so the notes are only noise.
set(CMAKE_C_FLAGS_INIT   "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# A sysroot: headers and libraries from that tree only (cmake/sysroot.cmake).
if(NOT CMAKE_SYSROOT AND KALDRIX_SYSROOT)
  set(CMAKE_SYSROOT "${KALDRIX_SYSROOT}")
endif()
if(CMAKE_SYSROOT)
  set(KALDRIX_SYSROOT_TRIPLET ${ARMHF_TRIPLET})
  include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)
  # qemu-arm -L looks up every absolute path in the sysroot first (the loader included) but falls
  # back to the build machine's file where the sysroot has none: a library the sysroot keeps only
  # in /usr/lib would be taken from the build machine's /lib. LD_LIBRARY_PATH names the sysroot's
  # own folders, so the loader searches those, and nothing else, first.
  find_program(ARMHF_QEMU qemu-arm REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${ARMHF_QEMU} -L ${S} -E LD_LIBRARY_PATH=${S}/lib/${T}:${S}/usr/lib/${T}
      CACHE STRING "Runs armhf programs on the build machine")
  return()
endif()

# "/" keeps the multiarch layout reachable (/usr/lib/arm-linux-gnueabihf,
# /usr/include, /usr/include/arm-linux-gnueabihf); the cross libc and
# libstdc++ live under /usr/arm-linux-gnueabihf. Searches are restricted to
# these roots and, because CMAKE_LIBRARY_ARCHITECTURE is set, never reach
# /usr/lib/x86_64-linux-gnu. Build tools come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ARMHF_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the ARM .pc files, not the native ones.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# -L gives the dynamic loader of the cross toolchain (matching the libc the
# programs were linked against). LD_LIBRARY_PATH makes that loader take libc
# and libstdc++ from the same place and the multiarch libraries (jsoncpp,
# yaml-cpp, modbus) from /usr/lib/arm-linux-gnueabihf. Without it the loader
# follows the host ld.so.cache to libc6:armhf, and a libc from another glibc
# build than the loader crashes the program at start-up.
find_program(ARMHF_QEMU qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${ARMHF_QEMU}
    -L /usr/${ARMHF_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${ARMHF_TRIPLET}/lib:/usr/lib/${ARMHF_TRIPLET}
    CACHE STRING "Runs armhf programs on the build machine")
