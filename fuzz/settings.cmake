# The settings file decoder, the Info.plist readers with the saved choices,
# and the preference reader.
tq_fuzzer(settings_file_fuzz ${CMAKE_CURRENT_LIST_DIR}/settings_file_fuzz.cpp
  CORPUS settings_file LIBS tqcore)
tq_fuzzer(bundle_info_fuzz ${CMAKE_CURRENT_LIST_DIR}/bundle_info_fuzz.cpp
  CORPUS bundle_info LIBS tqcore)
tq_fuzzer(preferences_fuzz ${CMAKE_CURRENT_LIST_DIR}/preferences_fuzz.cpp
  CORPUS preferences LIBS tqcore)
