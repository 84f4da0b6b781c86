# A store whose file a sync engine replaces, without the engine.
nimbrel_gtest(test_synced_store
  SOURCES test_synced_store.cpp ContactsTestUtil.h
  LIBS nimbrel_contacts_store nimbrel_passbox_store)
