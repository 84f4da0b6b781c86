# The address book page, driven through its widgets on the offscreen platform.
if(TARGET nimbrel_contacts_ui)
  nimbrel_qtest(test_contact_form
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_contact_form.cpp
    LIBS nimbrel_contacts_ui nimbrel_platform_testing)
endif()
