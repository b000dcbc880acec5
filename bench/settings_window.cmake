# The settings window: from the launcher's start to the window on screen.
if(TARGET tqwindow AND TARGET press_button_preload)
  find_package(Qt6 COMPONENTS Widgets REQUIRED)
  add_executable(empty_window ${CMAKE_CURRENT_LIST_DIR}/empty_window.cpp)
  target_link_libraries(empty_window PRIVATE Qt6::Widgets)
  add_executable(window_start_bench
    ${CMAKE_CURRENT_LIST_DIR}/window_start.cpp
    ${PROJECT_SOURCE_DIR}/tests/test_util.cpp
    ${PROJECT_SOURCE_DIR}/tests/bundle_fixture.cpp)
  target_link_libraries(window_start_bench PRIVATE PkgConfig::PLIST)
  target_compile_definitions(window_start_bench PRIVATE
    TQ_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    TQ_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
    TQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TQ_PRESS_PRELOAD="$<TARGET_FILE:press_button_preload>")
  add_dependencies(window_start_bench tqlauncher tqhost tqwindow press_button_preload empty_window)
endif()
