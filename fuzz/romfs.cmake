tq_fuzzer(romfs_image_fuzz ${CMAKE_CURRENT_LIST_DIR}/romfs_image_fuzz.cpp
  CORPUS romfs LIBS tqromfs_reader)
tq_fuzzer(romfs_image_diff_fuzz ${CMAKE_CURRENT_LIST_DIR}/romfs_image_diff_fuzz.cpp
  CORPUS romfs LIBS tqromfs_reader)
