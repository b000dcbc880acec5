# Fault-injection sweeps over the save synchroniser: a driver runs one
# operation with the fault library preloaded, and the sweep fails or ends
# every file operation that the run makes, in turn.
if(TARGET tqsavesync)
  add_executable(sync_fault_driver ${CMAKE_CURRENT_LIST_DIR}/fault/sync_fault_driver.cpp)
  target_link_libraries(sync_fault_driver PRIVATE tqsavesync ${CMAKE_DL_LIBS})

  tq_test(fault_sweep_test fault_sweep_test.cpp ${TQ_TEST_UTIL} LIBS tqsavesync)
  add_dependencies(fault_sweep_test tqfault sync_fault_driver)
endif()

# A failed read of a game data image's table, on either thread of the open.
add_executable(romfs_open_driver ${CMAKE_CURRENT_LIST_DIR}/fault/romfs_open_driver.cpp)
target_link_libraries(romfs_open_driver PRIVATE tqromfs_reader ${CMAKE_DL_LIBS})
tq_test(romfs_read_fault_test romfs_read_fault_test.cpp ${TQ_TEST_UTIL} LIBS tqromfs_reader)
add_dependencies(romfs_read_fault_test tqfault romfs_open_driver)

# Changes to the preference store with a failed or killed file call.
add_executable(pref_fault_driver ${CMAKE_CURRENT_LIST_DIR}/fault/pref_fault_driver.cpp)
target_link_libraries(pref_fault_driver PRIVATE tqcore ${CMAKE_DL_LIBS})
tq_test(preferences_fault_test preferences_fault_test.cpp ${TQ_TEST_UTIL} LIBS tqcore)
add_dependencies(preferences_fault_test tqfault pref_fault_driver)
