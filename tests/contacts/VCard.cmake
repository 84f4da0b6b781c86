nimbrel_gtest(test_vcard
  SOURCES test_vcard.cpp ContactsTestUtil.h
  LIBS nimbrel_contacts_store)
target_compile_definitions(test_vcard PRIVATE NIMBREL_VCARD_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data/vcard")

# Our export read by an independent parser (Debian's python3-vobject, with
# Debian's own interpreter), and what it writes of it read back field for
# field; skipped when the module is missing.
add_executable(vcard_export_sample vcard_export_sample.cpp)
target_link_libraries(vcard_export_sample PRIVATE nimbrel_contacts_store)
set_target_properties(vcard_export_sample PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
if(EXISTS /usr/bin/python3)
  add_test(NAME test_vcard_vobject
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/vobject_check.py $<TARGET_FILE:vcard_export_sample>)
  set_tests_properties(test_vcard_vobject PROPERTIES TIMEOUT ${NIMBREL_TEST_TIMEOUT} SKIP_RETURN_CODE 77)
endif()
