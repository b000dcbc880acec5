# The save pack reader, verifying and unpacking.
tq_fuzzer(save_pack_fuzz ${CMAKE_CURRENT_LIST_DIR}/save_pack_fuzz.cpp
  CORPUS save_pack LIBS tqsavesync)
