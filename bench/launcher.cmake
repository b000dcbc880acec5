add_executable(launch_overhead_bench
  ${CMAKE_CURRENT_LIST_DIR}/launch_overhead.cpp
  ${PROJECT_SOURCE_DIR}/tests/test_util.cpp
  ${PROJECT_SOURCE_DIR}/tests/bundle_fixture.cpp)
target_link_libraries(launch_overhead_bench PRIVATE PkgConfig::PLIST)
target_compile_definitions(launch_overhead_bench PRIVATE TQ_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
add_dependencies(launch_overhead_bench tqlauncher tqhost spawn_only spawn_only_plist)

add_executable(spawn_only ${CMAKE_CURRENT_LIST_DIR}/spawn_only.c)
add_executable(spawn_only_plist ${CMAKE_CURRENT_LIST_DIR}/spawn_only.c)
target_compile_definitions(spawn_only_plist PRIVATE WITH_PLIST)
target_link_libraries(spawn_only_plist PRIVATE PkgConfig::PLIST)
