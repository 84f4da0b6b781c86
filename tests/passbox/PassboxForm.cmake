# The password box page, driven through its widgets on the offscreen platform.
nimbrel_qtest(test_passbox_form
  SOURCES test_passbox_form.cpp
  LIBS nimbrel_passbox_ui nimbrel_platform_testing)
