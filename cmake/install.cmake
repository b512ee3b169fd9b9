# Install rules. Four components, one per Debian package: plugin (kaldrix.so and the per-model
# file examples), host (the stand-in framework library the agent and the tools load the plug-in
# through), agent (the daemon, its unit, logrotate snippet and default configuration) and tools
# (probe and simulator).
# Installed programs find their private libraries relative to themselves, so a tree installed
# under any prefix (or unpacked from a package) runs with the build tree gone.
set(KALDRIX_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the agent's systemd unit goes: relative to the prefix, or absolute")
set(kx_pkglib ${KALDRIX_INSTALL_PKGLIBDIR})
set(kx_docroot ${CMAKE_INSTALL_DATAROOTDIR}/doc)
set(kx_notices ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES
               ${CMAKE_SOURCE_DIR}/CHANGELOG.md)

install(TARGETS kaldrix LIBRARY DESTINATION ${kx_pkglib} COMPONENT plugin)
install(FILES examples/README.md docs/driver.md ${kx_notices}
        DESTINATION ${kx_docroot}/kaldrix-plugin COMPONENT plugin)
install(DIRECTORY examples/mobile examples/mode5 examples/unicom
        DESTINATION ${kx_docroot}/kaldrix-plugin/examples COMPONENT plugin)

# Its own package, so that the tools install without the service.
if(TARGET kaldrix-agent OR TARGET kaldrix-probe)
  install(TARGETS smdhost LIBRARY DESTINATION ${kx_pkglib} COMPONENT host)
  install(FILES ${kx_notices} DESTINATION ${kx_docroot}/kaldrix-host COMPONENT host)
endif()

if(TARGET kaldrix-agent)
  target_link_libraries(kaldrix-agent PRIVATE kx_version)
  # Beside kaldrix.so and libsmdhost.so, where it finds both.
  set_target_properties(kaldrix-agent PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS kaldrix-agent RUNTIME DESTINATION ${kx_pkglib} COMPONENT agent)

  # The unit as shipped names the /usr/local layout; this prefix's paths replace those.
  set(kx_agent_path ${CMAKE_INSTALL_PREFIX}/${kx_pkglib}/kaldrix-agent)
  set(kx_agent_doc ${CMAKE_INSTALL_PREFIX}/${kx_docroot}/kaldrix-agent/README.md)
  file(READ ${CMAKE_SOURCE_DIR}/examples/agent/kaldrix-agent.service kx_unit)
  string(REPLACE "/usr/local/lib/kaldrix/kaldrix-agent" "${kx_agent_path}" kx_unit "${kx_unit}")
  string(REPLACE "/usr/share/doc/kaldrix/README.md" "${kx_agent_doc}" kx_unit "${kx_unit}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/install/kaldrix-agent.service CONTENT "${kx_unit}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_SOURCE_DIR}/examples/agent/kaldrix-agent.service)
  install(FILES ${CMAKE_BINARY_DIR}/install/kaldrix-agent.service
          DESTINATION ${KALDRIX_SYSTEMD_UNITDIR} COMPONENT agent)
  install(FILES examples/agent/kaldrix-agent.logrotate
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME kaldrix-agent
          COMPONENT agent)
  install(FILES packaging/agent.yaml DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kaldrix
          COMPONENT agent)
  install(FILES README.md docs/agent.md ${kx_notices} DESTINATION ${kx_docroot}/kaldrix-agent
          COMPONENT agent)
  install(FILES examples/agent/agent.yaml examples/agent/prometheus.yml
          DESTINATION ${kx_docroot}/kaldrix-agent/examples COMPONENT agent)
endif()

if(TARGET kaldrix-probe)
  target_link_libraries(kaldrix-probe PRIVATE kx_version)
  set_target_properties(kaldrix-probe PROPERTIES INSTALL_RPATH "$ORIGIN/${KALDRIX_BIN_TO_PKGLIB}")
  install(TARGETS kaldrix-probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET kaldrix-sim)
  target_link_libraries(kaldrix_sim_cli PUBLIC kx_version)
  install(TARGETS kaldrix-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES tools/sim/README.md ${kx_notices} DESTINATION ${kx_docroot}/kaldrix-tools
          COMPONENT tools)
endif()

# The version note read back from the plug-in, the plug-in found in the installed layout; and a
# whole install run with the build and source trees out of sight.
if(KALDRIX_TESTS)
  if(NOT TARGET GTest::gtest_main)
    find_package(GTest REQUIRED)
  endif()
  add_executable(kx_version_test ${CMAKE_SOURCE_DIR}/tools/version/tests/version_test.cpp)
  target_link_libraries(kx_version_test PRIVATE kx_version GTest::gtest_main)
  target_compile_definitions(kx_version_test
                             PRIVATE KALDRIX_TEST_PLUGIN="$<TARGET_FILE:kaldrix>")
  add_dependencies(kx_version_test kaldrix)
  add_test(NAME version.plugin_note COMMAND kx_version_test)
  set_tests_properties(version.plugin_note PROPERTIES TIMEOUT 120)
endif()
if(KALDRIX_TESTS AND TARGET kaldrix-agent AND TARGET kaldrix-probe AND TARGET kaldrix-sim)
  add_test(NAME install.layout
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-install ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  # Runs the installed programs natively in a mount namespace: not for the emulated stages.
  set_tests_properties(install.layout PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
                       LABELS native-only)
endif()
