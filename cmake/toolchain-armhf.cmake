# Cross build for 32-bit ARM Linux, hard-float ABI (Debian armhf), against the
# multiarch packages of the build machine: libraries in /usr/lib/arm-linux-gnueabihf,
# headers shared with the native packages in /usr/include.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# Test programs run under user-mode qemu through CMAKE_CROSSCOMPILING_EMULATOR,
# so CTest and gtest_discover_tests need no binfmt registration.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ARMHF_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER   ${ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ARMHF_TRIPLET}-g++)

# Debian's cross gcc already searches /usr/include (after its own libc and
# libstdc++ headers) and /usr/lib/arm-linux-gnueabihf, so no extra -I or -L is
# needed; CMake sees /usr/include as implicit and never adds it as -isystem,
# which would put the native glibc headers ahead of the ARM ones.
set(CMAKE_LIBRARY_ARCHITECTURE ${ARMHF_TRIPLET})

# GCC notes on every std::vector<double> iterator that its passing changed in
# GCC 7.1; everything here is built with GCC 12, so the notes are only noise.
set(CMAKE_C_FLAGS_INIT   "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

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
