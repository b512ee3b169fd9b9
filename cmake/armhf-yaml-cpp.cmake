# yaml-cpp for the armhf cross build.
#
# Debian's libyaml-cpp-dev:armhf cannot be installed beside the native
# libyaml-cpp-dev, so the cross build has the ARM run-time library
# (libyaml-cpp0.7:armhf, no unversioned .so and no CMake package) plus the
# native package's headers, which are the same for every architecture. This
# defines the same imported target, `yaml-cpp`, that find_package(yaml-cpp)
# gives natively, so the rest of the build does not care which it got.
#
#   include(cmake/armhf-yaml-cpp.cmake)   # does nothing unless cross-compiling
#   if(NOT TARGET yaml-cpp)
#     find_package(yaml-cpp REQUIRED)
#   endif()
#
# YAML_CPP_INCLUDE_DIR and YAML_CPP_LIBRARY are cache variables and can be set
# on the command line for another layout.

if(NOT CMAKE_CROSSCOMPILING OR TARGET yaml-cpp)
  return()
endif()

find_path(YAML_CPP_INCLUDE_DIR yaml-cpp/yaml.h
  DOC "yaml-cpp headers (architecture-independent)")
# The versioned file name comes first: the armhf run-time package ships only
# libyaml-cpp.so.0.7, and find_library would otherwise want libyaml-cpp.so.
find_library(YAML_CPP_LIBRARY
  NAMES libyaml-cpp.so.0.7 yaml-cpp
  DOC "yaml-cpp shared library for the target")

if(NOT YAML_CPP_INCLUDE_DIR OR NOT YAML_CPP_LIBRARY)
  message(FATAL_ERROR
    "yaml-cpp for ${CMAKE_SYSTEM_PROCESSOR} not found "
    "(YAML_CPP_INCLUDE_DIR='${YAML_CPP_INCLUDE_DIR}', "
    "YAML_CPP_LIBRARY='${YAML_CPP_LIBRARY}'); "
    "install libyaml-cpp0.7:armhf and the native libyaml-cpp-dev")
endif()

add_library(yaml-cpp SHARED IMPORTED)
set_target_properties(yaml-cpp PROPERTIES
  IMPORTED_LOCATION "${YAML_CPP_LIBRARY}"
  IMPORTED_SONAME "libyaml-cpp.so.0.7"
  INTERFACE_INCLUDE_DIRECTORIES "${YAML_CPP_INCLUDE_DIR}")
set(yaml-cpp_FOUND TRUE)
