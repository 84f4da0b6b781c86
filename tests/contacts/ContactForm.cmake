# The address book page, driven through its widgets on the offscreen platform.
if(TARGET nimbrel_contacts_ui)
  nimbrel_qtest(test_contact_form
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_contact_form.cpp
    LIBS nimbrel_contacts_ui nimbrel_platform_testing)
endif()

# A window with only the page in it, to look at: not a test.
if(TARGET nimbrel_contacts_ui)
  add_executable(contact_form_demo ${CMAKE_CURRENT_LIST_DIR}/contact_form_demo.cpp)
  target_link_libraries(contact_form_demo PRIVATE nimbrel_contacts_ui)
  target_compile_definitions(contact_form_demo PRIVATE NIMBREL_BIN_DIR_BUILT="${NIMBREL_BIN_DIR}")
  set_target_properties(contact_form_demo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host)
endif()
if(TARGET nimbrel_contacts_ui AND TARGET nimbrel_mainwindow)
  add_executable(contact_form_main_demo ${CMAKE_CURRENT_LIST_DIR}/contact_form_main_demo.cpp)
  target_link_libraries(contact_form_main_demo PRIVATE nimbrel_contacts_ui nimbrel_mainwindow)
  target_compile_definitions(contact_form_main_demo PRIVATE NIMBREL_BIN_DIR_BUILT="${NIMBREL_BIN_DIR}")
  set_target_properties(contact_form_main_demo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host)
endif()
