# Tests of the save synchroniser (tq/host) and its tool.
if(TARGET tqsavesync)
  tq_test(save_pack_test save_pack_test.cpp LIBS tqsavesync)
  tq_test(sync_base_test sync_base_test.cpp LIBS tqsavesync)
endif()
