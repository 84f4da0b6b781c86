# The import and export dialog, driven through its widgets (offscreen).
nimbrel_gtest(test_contact_import_form
  SOURCES test_contact_import_form.cpp
  LIBS nimbrel_contacts_import_ui nimbrel_platform_testing)

# Pictures of both tabs in every skin, for looking at the dialog (not a test):
#   contact_import_shot <Skin folder> <output folder>
add_executable(contact_import_shot contact_import_shot.cpp)
target_link_libraries(contact_import_shot PRIVATE nimbrel_contacts_import_ui nimbrel_platform_testing)
set_target_properties(contact_import_shot PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host)
