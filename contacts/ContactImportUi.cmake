# The import and export dialog of the address book (TfrmContactImport).
add_library(nimbrel_contacts_import_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ContactImportForm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ContactImportForm.h
)
target_link_libraries(nimbrel_contacts_import_ui PUBLIC
  nimbrel_contacts_store nimbrel_dialogs nimbrel_skin nimbrel_storedialogs nimbrel_platform nimbrel_core Qt6::Widgets)
