# Building against a sysroot: the headers and libraries of a target's own tree (a box's SDK, or
# scripts/make-sysroot's Debian tree) and nothing of the build machine's, with the build machine's
# GCC. Included by a toolchain file that has set CMAKE_SYSROOT, KALDRIX_SYSROOT_TRIPLET (the
# multiarch triplet, such as arm-linux-gnueabihf) and CMAKE_C_COMPILER.
#
# GCC's own defaults would put the build machine's libc headers before the sysroot's, and its crt
# files and libraries first on the link path, so the plug-in would need the build machine's glibc;
# hence -nostdinc with the search list spelt out, and -B/-L to the sysroot. Only the compiler's own
# headers (stddef.h, arm_neon.h: they belong to the compiler) stay the build machine's GCC's.
if(NOT IS_ABSOLUTE "${CMAKE_SYSROOT}" OR NOT IS_DIRECTORY "${CMAKE_SYSROOT}/usr/include")
  message(FATAL_ERROR "sysroot '${CMAKE_SYSROOT}': not an absolute path to a tree with usr/include")
endif()
set(S "${CMAKE_SYSROOT}")
set(T ${KALDRIX_SYSROOT_TRIPLET})
# The C++ library is the sysroot's GCC's (the newest if it has several).
file(GLOB kx_cxx_dirs LIST_DIRECTORIES true "${S}/usr/include/c++/*")
list(SORT kx_cxx_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET kx_cxx_dirs 0 kx_cxx_dir)
if(NOT IS_DIRECTORY "${kx_cxx_dir}" OR NOT EXISTS "${S}/usr/lib/gcc/${T}")
  message(FATAL_ERROR "sysroot '${S}' has no C++ library (usr/include/c++/N, usr/lib/gcc/${T}/N)")
endif()
get_filename_component(KALDRIX_SYSROOT_GCC "${kx_cxx_dir}" NAME)
set(V ${KALDRIX_SYSROOT_GCC})
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE kx_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)

set(kx_c_inc "-nostdinc -isystem ${kx_gcc_include} -isystem ${S}/usr/include/${T} -isystem ${S}/usr/include")
# Debian's multiarch layout, then the plain one of other SDKs (folders that do not exist are
# passed over).
set(kx_cxx_inc "-nostdinc -isystem ${S}/usr/include/c++/${V} -isystem ${S}/usr/include/${T}/c++/${V} -isystem ${S}/usr/include/c++/${V}/${T} -isystem ${S}/usr/include/c++/${V}/backward -isystem ${kx_gcc_include} -isystem ${S}/usr/include/${T} -isystem ${S}/usr/include")
set(kx_link "-B${S}/usr/lib/${T} -B${S}/usr/lib -B${S}/usr/lib/gcc/${T}/${V} -L${S}/usr/lib/gcc/${T}/${V} -L${S}/lib/${T} -L${S}/usr/lib/${T} -L${S}/lib -L${S}/usr/lib -Wl,-rpath-link,${S}/lib/${T}:${S}/usr/lib/${T}:${S}/lib:${S}/usr/lib")
# GCC 10's std::function move constructor swaps out a member it never set; a newer compiler
# sees that through inlining and calls it (maybe) uninitialized. Harmless, and not ours.
set(kx_cxx_warn "")
if(V VERSION_LESS 11)
  set(kx_cxx_warn "-Wno-error=uninitialized -Wno-error=maybe-uninitialized")
endif()
set(CMAKE_C_FLAGS_INIT   "-Wno-psabi ${kx_c_inc}")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi ${kx_cxx_warn} ${kx_cxx_inc}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${kx_link}")
endforeach()

set(CMAKE_FIND_ROOT_PATH "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${S}/usr/lib/${T}/pkgconfig:${S}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${S}")
set(ENV{PKG_CONFIG_PATH} "")
