# Tests of the save synchroniser (tq/host) and its tool.
if(TARGET tqsavesync)
  tq_test(save_pack_test save_pack_test.cpp LIBS tqsavesync)
  tq_test(sync_base_test sync_base_test.cpp LIBS tqsavesync)
  tq_test(backups_test backups_test.cpp LIBS tqsavesync)
  tq_test(file_front_test file_front_test.cpp LIBS tqsavesync)
  tq_test(cloud_file_test cloud_file_test.cpp LIBS tqsavesync)
  # Links a front of its own in place of the library's defaults.
  tq_test(front_replacement_test front_replacement_test.cpp LIBS tqsavesync)
endif()
