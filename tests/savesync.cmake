# Tests of the save synchroniser (tq/host) and its tool.
if(TARGET tqsavesync)
  tq_test(save_pack_test save_pack_test.cpp LIBS tqsavesync)
  tq_test(sync_base_test sync_base_test.cpp LIBS tqsavesync)
  tq_test(backups_test backups_test.cpp LIBS tqsavesync)
  tq_test(file_front_test file_front_test.cpp LIBS tqsavesync)
  tq_test(cloud_file_test cloud_file_test.cpp LIBS tqsavesync)
  # Links a front of its own in place of the library's defaults.
  tq_test(front_replacement_test front_replacement_test.cpp LIBS tqsavesync)
  # Installs the library into a temporary prefix and builds a host against it.
  tq_test(savesync_package_test savesync_package_test.cpp)
  add_dependencies(savesync_package_test tqsavesync)
  if(TQ_SANITIZE)
    set(tq_extra_flags "-fsanitize=address,undefined")
  endif()
  target_compile_definitions(savesync_package_test PRIVATE
    TQ_CMAKE="${CMAKE_COMMAND}" TQ_BUILD_TREE="${CMAKE_BINARY_DIR}"
    TQ_C_COMPILER="${CMAKE_C_COMPILER}" TQ_EXTRA_FLAGS="${tq_extra_flags}")
endif()
if(TARGET tqsync)
  find_package(nlohmann_json REQUIRED)
  tq_test(tqsync_test tqsync_test.cpp LIBS tqsavesync nlohmann_json::nlohmann_json)
  add_dependencies(tqsync_test tqsync)
endif()

# The start of a game, sending, and both through real processes.
if(TARGET tqsavesync)
  add_executable(sync_driver sync_driver.cpp)
  target_link_libraries(sync_driver PRIVATE tqsavesync ${CMAKE_DL_LIBS})
  set(tq_sync_tests sync_pull_test sync_start_test sync_send_test)
  tq_test(sync_pull_test sync_pull_test.cpp LIBS tqsavesync)
  tq_test(sync_start_test sync_start_test.cpp LIBS tqsavesync)
  tq_test(sync_send_test sync_send_test.cpp LIBS tqsavesync)
  foreach(t ${tq_sync_tests})
    add_dependencies(${t} sync_driver tqhost tqfault)
  endforeach()
endif()

if(TARGET tqsavesync AND TARGET tqlauncher)
  tq_test(sync_devices_test sync_devices_test.cpp ${TQ_BUNDLE_FIXTURE} LIBS tqsavesync PkgConfig::PLIST)
  add_dependencies(sync_devices_test tqlauncher tqhost)
endif()

# Everything the synchroniser's own tests need, for a build that runs only
# them (ThreadSanitizer in run-tests): ctest -R "${TQ_SYNC_TEST_PATTERN}".
if(TARGET tqsavesync AND TARGET tqlauncher)
  add_custom_target(savesync_tests DEPENDS
    sync_pull_test sync_start_test sync_send_test sync_devices_test)
endif()

if(TARGET tqsavesync)
  tq_test(sync_crash_test sync_crash_test.cpp LIBS tqsavesync)
  add_dependencies(sync_crash_test sync_driver tqfault)
endif()
