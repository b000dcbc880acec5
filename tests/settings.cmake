# The settings window: records, model and views.
tq_test(settings_file_test settings_file_test.cpp LIBS tqcore)
tq_test(launcher_model_test launcher_model_test.cpp LIBS tqcore)

if(TARGET tqwindow_ui)
  find_package(Qt6 COMPONENTS Widgets Test REQUIRED)
  tq_test(launcher_window_layout_test launcher_window_layout_test.cpp LIBS tqwindow_ui)
  tq_test(range_steps_test range_steps_test.cpp LIBS tqwindow_ui)
  foreach(unit setting_row launcher_view cloud_saves_section launcher_shell)
    tq_test(${unit}_test ${unit}_test.cpp qt_test_main.cpp LIBS tqwindow_ui Qt6::Test)
  endforeach()

  # End to end: the launcher, the window module and the stand-in host.
  if(TARGET tqlauncher AND TARGET tqhost)
    add_library(press_button_preload SHARED press_button_preload.cpp)
    target_link_libraries(press_button_preload PRIVATE Qt6::Widgets)
    tq_test(settings_window_test settings_window_test.cpp ${TQ_BUNDLE_FIXTURE}
      LIBS PkgConfig::PLIST)
    target_compile_definitions(settings_window_test PRIVATE
      TQ_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
      TQ_PRESS_PRELOAD="$<TARGET_FILE:press_button_preload>")
    add_dependencies(settings_window_test tqlauncher tqhost tqwindow press_button_preload)
  endif()
endif()
