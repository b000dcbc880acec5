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

# The start of a game, the pull, sending, two devices end to end, and
# processes killed part-way; sync_driver runs one operation in a process of
# its own for the fault injection library.
if(TARGET tqsavesync AND TARGET tqlauncher)
  add_executable(sync_driver sync_driver.cpp)
  target_link_libraries(sync_driver PRIVATE tqsavesync ${CMAKE_DL_LIBS})
  tq_test(sync_pull_test sync_pull_test.cpp LIBS tqsavesync)
  tq_test(sync_start_test sync_start_test.cpp LIBS tqsavesync)
  tq_test(sync_send_test sync_send_test.cpp LIBS tqsavesync)
  tq_test(sync_devices_test sync_devices_test.cpp ${TQ_BUNDLE_FIXTURE}
    LIBS tqsavesync PkgConfig::PLIST)
  tq_test(sync_crash_test sync_crash_test.cpp LIBS tqsavesync)
  foreach(t sync_pull_test sync_start_test sync_send_test sync_devices_test sync_crash_test)
    add_dependencies(${t} sync_driver tqfault tqhost tqlauncher)
  endforeach()
  # The tests of threads and processes with all they run, for a build that
  # runs only them (ThreadSanitizer in run-tests).
  add_custom_target(savesync_tests DEPENDS
    save_pack_test sync_pull_test sync_start_test sync_send_test sync_devices_test)
endif()
