# The fault injection library, preloaded into programs under test. It is
# built without sanitizers: it only forwards calls.
add_library(tqfault SHARED ${CMAKE_CURRENT_LIST_DIR}/fault/fault_inject.cpp)
target_compile_options(tqfault PRIVATE -fno-sanitize=all)
target_link_options(tqfault PRIVATE -fno-sanitize=all)
target_link_libraries(tqfault PRIVATE ${CMAKE_DL_LIBS})

add_executable(fault_probe ${CMAKE_CURRENT_LIST_DIR}/fault/fault_probe.cpp)
target_link_libraries(fault_probe PRIVATE ${CMAKE_DL_LIBS})

tq_test(fault_inject_test fault_inject_test.cpp ${TQ_TEST_UTIL})
add_dependencies(fault_inject_test tqfault fault_probe)
