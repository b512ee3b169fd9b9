# The one version (project()) in a generated header, and kx_version: what each program says to
# --version and how it finds the plug-in once installed.
include(GNUInstallDirs)

# Private files (the plug-in, the stand-in framework library, the agent) live together here.
set(KALDRIX_INSTALL_PKGLIBDIR "lib/kaldrix" CACHE STRING
    "Where kaldrix.so, libsmdhost.so and kaldrix-agent are installed, relative to the prefix")
file(RELATIVE_PATH KALDRIX_PLUGIN_FROM_PROGRAM /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${KALDRIX_INSTALL_PKGLIBDIR}/kaldrix.so)
file(RELATIVE_PATH KALDRIX_BIN_TO_PKGLIB /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${KALDRIX_INSTALL_PKGLIBDIR})

get_filename_component(kx_yamlcpp_real ${KX_YAMLCPP_LIB} REALPATH)
string(REGEX MATCH "\\.so\\.([0-9.]+)$" kx_yamlcpp_match "${kx_yamlcpp_real}")
if(CMAKE_MATCH_1)
  set(KALDRIX_YAMLCPP_VERSION ${CMAKE_MATCH_1})
else()
  set(KALDRIX_YAMLCPP_VERSION "unknown")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${CMAKE_BINARY_DIR}/generated/kaldrix/version.h @ONLY)
add_library(kx_version_header INTERFACE)
target_include_directories(kx_version_header INTERFACE ${CMAKE_BINARY_DIR}/generated)

find_path(KX_MODBUS_INCLUDE modbus/modbus-version.h REQUIRED)
add_library(kx_version STATIC ${CMAKE_SOURCE_DIR}/tools/version/version_info.cpp)
target_include_directories(kx_version PUBLIC ${CMAKE_SOURCE_DIR}/tools/version)
target_include_directories(kx_version SYSTEM PRIVATE ${KX_MODBUS_INCLUDE})
target_link_libraries(kx_version PUBLIC kx_version_header
                      PRIVATE kx_jsoncpp_headers kx_boost_headers kx_fmt_headers)
