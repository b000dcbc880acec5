tq_test(launcher_test launcher_test.cpp ${TQ_BUNDLE_FIXTURE} LIBS PkgConfig::PLIST)
add_dependencies(launcher_test tqlauncher tqhost)

tq_test(host_process_test host_process_test.cpp LIBS tqlaunch tqcore)

tq_test(launch_env_test launch_env_test.cpp ${TQ_BUNDLE_FIXTURE} LIBS tqlaunch tqcore)
add_dependencies(launch_env_test tqlauncher tqhost)

tq_test(saved_choices_test saved_choices_test.cpp ${TQ_TEST_UTIL} LIBS tqcore)
tq_test(preferences_test preferences_test.cpp ${TQ_TEST_UTIL} LIBS tqcore)

tq_test(bad_input_test bad_input_test.cpp ${TQ_BUNDLE_FIXTURE} LIBS PkgConfig::PLIST)
add_dependencies(bad_input_test tqlauncher tqhost)

add_library(stub_window MODULE stub_window.cpp)
target_compile_definitions(launcher_test PRIVATE STUB_WINDOW="$<TARGET_FILE:stub_window>")
add_dependencies(launcher_test stub_window)
add_dependencies(launcher_test tqfault)
