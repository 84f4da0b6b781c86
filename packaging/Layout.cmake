# Where an installation puts each part (GNU layout under the install prefix),
# and whether this is the build a package installs. Included before the
# folders, so every library sees the same layout.
include(GNUInstallDirs)

option(NIMBREL_PACKAGED "Build for a package: updates are announced, never installed into the program folder" OFF)

set(NIMBREL_INSTALL_COMPANIONDIR ${CMAKE_INSTALL_LIBEXECDIR}/nimbrel)
set(NIMBREL_INSTALL_RESOURCEDIR ${CMAKE_INSTALL_DATADIR}/nimbrel)

# The folders relative to one another, which the programs use at run time to
# find their parts from their own location (platform/Paths.cpp).
file(RELATIVE_PATH NIMBREL_REL_BIN_TO_LIBEXEC
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${NIMBREL_INSTALL_COMPANIONDIR})
file(RELATIVE_PATH NIMBREL_REL_BIN_TO_DATA
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${NIMBREL_INSTALL_RESOURCEDIR})
file(RELATIVE_PATH NIMBREL_REL_LIBEXEC_TO_BIN
  ${CMAKE_INSTALL_PREFIX}/${NIMBREL_INSTALL_COMPANIONDIR} ${CMAKE_INSTALL_FULL_BINDIR})
set(NIMBREL_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/nimbrel)
