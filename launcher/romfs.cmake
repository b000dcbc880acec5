# The game data image reader.
add_library(tqromfs_reader STATIC ${CMAKE_CURRENT_LIST_DIR}/romfs_image.cpp)
target_include_directories(tqromfs_reader PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tqromfs_reader PRIVATE Threads::Threads)
