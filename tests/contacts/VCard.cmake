nimbrel_gtest(test_vcard
  SOURCES test_vcard.cpp ContactsTestUtil.h
  LIBS nimbrel_contacts_store)
target_compile_definitions(test_vcard PRIVATE NIMBREL_VCARD_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data/vcard")
