if(TARGET tqromfs_reader)
  add_executable(romfs_bench ${CMAKE_CURRENT_LIST_DIR}/romfs_bench.cpp)
  target_link_libraries(romfs_bench PRIVATE tqromfs_reader benchmark::benchmark)
endif()
