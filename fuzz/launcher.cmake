# The launcher's env.txt reader and programs table copier.
tq_fuzzer(env_file_fuzz ${CMAKE_CURRENT_LIST_DIR}/env_file_fuzz.cpp
  CORPUS env_file LIBS tqlaunch tqcore)
tq_fuzzer(programs_table_fuzz ${CMAKE_CURRENT_LIST_DIR}/programs_table_fuzz.cpp
  CORPUS programs_table LIBS tqlaunch tqcore)
