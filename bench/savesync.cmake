# Save synchroniser: throughput against openssl and cp -a, and peak memory.
if(TARGET tqsavesync)
  add_executable(savesync_bench ${CMAKE_CURRENT_LIST_DIR}/savesync_bench.cpp)
  target_link_libraries(savesync_bench PRIVATE tqsavesync benchmark::benchmark)
endif()
