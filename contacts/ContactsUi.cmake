# The address book's page of the main window (ContactForm): the group tree, the
# generated detail editor and the header with search and import.
add_library(nimbrel_contacts_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ContactForm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ContactForm.h
  ${CMAKE_CURRENT_LIST_DIR}/PlatformContactsUi.h
  ${CMAKE_SOURCE_DIR}/ui/main/HostedView.h
)
target_link_libraries(nimbrel_contacts_ui PUBLIC
  nimbrel_contacts_store nimbrel_widgets nimbrel_skin nimbrel_storedialogs nimbrel_platform Qt6::Widgets)
