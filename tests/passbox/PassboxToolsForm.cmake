# The page's generator, strength bar, import and export dialogs.
nimbrel_qtest(test_passbox_tools_form
  SOURCES test_passbox_tools_form.cpp
  LIBS nimbrel_passbox_ui nimbrel_platform_testing)
