# The update window against a local HTTP server, with the main window for the
# restart and the close question.
nimbrel_gtest(test_upgrade_form
  SOURCES test_upgrade_form.cpp
  LIBS nimbrel_update_ui nimbrel_mainwindow nimbrel_update_testkit nimbrel_platform_testing nimbrel_assist_queue)
