# The settings window: records, model and views.
tq_test(settings_file_test settings_file_test.cpp LIBS tqcore)
tq_test(launcher_model_test launcher_model_test.cpp LIBS tqcore)
