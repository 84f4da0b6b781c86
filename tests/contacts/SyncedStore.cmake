# A store whose file a sync engine replaces, without the engine.
nimbrel_gtest(test_synced_store
  SOURCES test_synced_store.cpp ContactsTestUtil.h
  LIBS nimbrel_contacts_store nimbrel_passbox_store)

# Two real Syncthing instances share one data folder (skipped without syncthing).
nimbrel_gtest(test_syncthing_two_devices
  SOURCES test_syncthing_two_devices.cpp ContactsTestUtil.h
  LIBS nimbrel_contacts_store Qt6::Network)
