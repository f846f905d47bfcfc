# Part of the install script: writes quon.pc for the prefix being installed to
# (CMAKE_INSTALL_PREFIX as the install step sees it). Outside /usr, where the dynamic linker does
# not look, its Libs give the program a run path to the package's libraries. In /usr (the Debian
# package) it goes to lib/<multiarch>/pkgconfig, where pkg-config and its cross-compiling
# wrapper of the architecture look; elsewhere to LIBDIR/pkgconfig.
# In: QUON_PC_TEMPLATE, QUON_PC_VERSION, QUON_PC_LIBDIR, QUON_PC_INCLUDEDIR, QUON_PC_LIBS,
#     QUON_PC_MULTIARCH (empty where the platform has none).
set(QUON_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(QUON_PC_PREFIX STREQUAL "/usr")
  set(QUON_PC_RPATH "")
else()
  set(QUON_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
if(QUON_PC_PREFIX STREQUAL "/usr" AND QUON_PC_MULTIARCH)
  set(_pc_file "$ENV{DESTDIR}/usr/lib/${QUON_PC_MULTIARCH}/pkgconfig/quon.pc")
else()
  set(_pc_file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QUON_PC_LIBDIR}/pkgconfig/quon.pc")
endif()
message(STATUS "Installing: ${_pc_file}")
configure_file("${QUON_PC_TEMPLATE}" "${_pc_file}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_pc_file}")
