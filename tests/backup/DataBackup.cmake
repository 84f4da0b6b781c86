# The backup dialog, driven through its slots on the offscreen platform.
nimbrel_gtest(test_data_backup_form
  SOURCES test_data_backup_form.cpp backup_fixture.h
  LIBS nimbrel_backup_ui nimbrel_mainwindow nimbrel_platform_testing)

# Shows the dialog in each skin and saves a picture of it (not a test):
#   data_backup_shot <Skin folder> <output folder>
add_executable(data_backup_shot data_backup_shot.cpp)
target_link_libraries(data_backup_shot PRIVATE nimbrel_backup_ui nimbrel_platform_testing)
set_target_properties(data_backup_shot PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host)
