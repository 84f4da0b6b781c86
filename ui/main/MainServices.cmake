# The main window's services for the online update: the text query in its two
# slots and the restart through the Assist companion.
add_library(nimbrel_mainservices STATIC MainServices.cpp MainServices.h)
target_link_libraries(nimbrel_mainservices PUBLIC nimbrel_mainwindow nimbrel_update_logic Qt6::Core)
