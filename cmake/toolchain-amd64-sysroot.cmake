# Build for x86-64 Linux (Debian amd64) against a sysroot of another release, with the build
# machine's GCC: what a PC one release older than the build machine runs.
#
#   scripts/make-sysroot build-sysroot/debian11-amd64 amd64
#   cmake -S . -B build-amd64-debian11 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-amd64-sysroot.cmake \
#     -DKALDRIX_SYSROOT=$PWD/build-sysroot/debian11-amd64 -DKALDRIX_TESTS=OFF
#
# Headers and libraries come from the sysroot only (cmake/sysroot.cmake), so the programs need
# nothing newer than its glibc and libstdc++. They run on a system of that release (the package
# proof runs them in one), not on the build machine, which lacks the release's libraries
# (libjsoncpp24, libyaml-cpp0.6): hence no tests in such a tree.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KALDRIX_SYSROOT_TRIPLET x86_64-linux-gnu)

if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${KALDRIX_SYSROOT_TRIPLET}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${KALDRIX_SYSROOT_TRIPLET}-g++)
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${KALDRIX_SYSROOT_TRIPLET})

if(NOT CMAKE_SYSROOT AND KALDRIX_SYSROOT)
  set(CMAKE_SYSROOT "${KALDRIX_SYSROOT}")
endif()
if(NOT CMAKE_SYSROOT)
  message(FATAL_ERROR "toolchain-amd64-sysroot.cmake needs -DKALDRIX_SYSROOT=DIR (scripts/make-sysroot DIR amd64)")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)
