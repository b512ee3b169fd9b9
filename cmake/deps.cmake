# Libraries found by header and library file, so that the same logic serves the native build and
# the armhf cross build (where Debian ships no yaml-cpp CMake package for the foreign architecture).
find_path(KX_JSONCPP_INCLUDE json/json.h PATH_SUFFIXES jsoncpp REQUIRED)
find_library(KX_JSONCPP_LIB NAMES jsoncpp REQUIRED)
find_path(KX_YAMLCPP_INCLUDE yaml-cpp/yaml.h REQUIRED)
find_library(KX_YAMLCPP_LIB NAMES yaml-cpp libyaml-cpp.so.0.7 REQUIRED)
find_path(KX_BOOST_INCLUDE boost/version.hpp REQUIRED)
find_path(KX_FMT_INCLUDE fmt/format.h REQUIRED)

add_library(kx_jsoncpp_headers INTERFACE)
target_include_directories(kx_jsoncpp_headers SYSTEM INTERFACE ${KX_JSONCPP_INCLUDE})
# jsoncpp 1.9.4 marks Json::Reader and the writers deprecated; 1.9.5 took that back, and both
# keep them, so with the older headers those warnings say nothing.
file(STRINGS ${KX_JSONCPP_INCLUDE}/json/version.h kx_jsoncpp_version
     REGEX "^#define JSONCPP_VERSION_STRING")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" kx_jsoncpp_version "${kx_jsoncpp_version}")
if(kx_jsoncpp_version VERSION_LESS 1.9.5)
  target_compile_options(kx_jsoncpp_headers INTERFACE -Wno-deprecated-declarations)
endif()
add_library(kx_yamlcpp_headers INTERFACE)
target_include_directories(kx_yamlcpp_headers SYSTEM INTERFACE ${KX_YAMLCPP_INCLUDE})
add_library(kx_boost_headers INTERFACE)
target_include_directories(kx_boost_headers SYSTEM INTERFACE ${KX_BOOST_INCLUDE})
# {fmt} as headers only: the plug-in links no formatting library of its own.
add_library(kx_fmt_headers INTERFACE)
target_include_directories(kx_fmt_headers SYSTEM INTERFACE ${KX_FMT_INCLUDE})
target_compile_definitions(kx_fmt_headers INTERFACE FMT_HEADER_ONLY)

add_library(kx_jsoncpp INTERFACE)
target_link_libraries(kx_jsoncpp INTERFACE kx_jsoncpp_headers ${KX_JSONCPP_LIB})
add_library(kx_yamlcpp INTERFACE)
target_link_libraries(kx_yamlcpp INTERFACE kx_yamlcpp_headers ${KX_YAMLCPP_LIB})

# What a process that loads kaldrix.so must carry even if its own code never calls it: the
# linker would otherwise drop these and dlopen would fail on an undefined symbol.
add_library(kx_plugin_host INTERFACE)
target_link_libraries(kx_plugin_host INTERFACE -Wl,--no-as-needed smdhost kx_jsoncpp kx_yamlcpp
                      -Wl,--as-needed ${CMAKE_DL_LIBS})
