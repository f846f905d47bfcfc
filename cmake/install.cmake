# cmake --install: libquon.so, the libraries of the services it needs and the owner library
# (versioned, with a run path to each other), the headers a client and an owner include (under
# include/quon/ only, included as "quon/..."), a CMake package and a pkg-config file, the quon and quon-admin programs
# with their systemd units and configuration file. Test helpers stay in the build tree. Three
# install components: Runtime (the libraries), Development (headers, packages, the unversioned
# library names) and Programs; cmake/debian.cmake makes one Debian package of each.
include(CMakePackageConfigHelpers)

# The maintainer of the Debian packages, named in their control files, changelog and copyright.
set(QUON_PACKAGE_CONTACT "quon maintainers <quon-maintainers@example.org>"
    CACHE STRING "the maintainer of the Debian packages: name <address>")

# libquon.so.0: the first number of the project's version is the soname's.
set(QUON_SOVERSION ${PROJECT_VERSION_MAJOR})
# The shared libraries, each before the ones it links (the order of quon.pc's Libs).
set(QUON_SHARED_LIBRARIES quon_owner quon quon_tolmi)
if(NOT QUON_LIBRARY_ONLY)
  list(APPEND QUON_SHARED_LIBRARIES quon_tolmi_grpc_unit quon_admin_protocol)
endif()
list(APPEND QUON_SHARED_LIBRARIES
     quon_filemanager quon_storage quon_format quon_file_layout quon_support quon_timeservice
     quon_ao quon_quoni quon_settings quon_wem quon_statistics)
set(_quon_header_libraries
    quon_server_api quon_filemanager_api quon_storage_api quon_format_api quon_service_slot
    quon_interfaces)
set_target_properties(${QUON_SHARED_LIBRARIES}
                      PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${QUON_SOVERSION})
# Every library of the package names libc, as Debian expects of a shared library: one whose
# calls into libc an optimised build inlines all (quon_file_layout) would otherwise lose it to
# the compiler's default --as-needed.
set_property(TARGET ${QUON_SHARED_LIBRARIES} APPEND
             PROPERTY LINK_OPTIONS "LINKER:--push-state,--no-as-needed,-lc,--pop-state")

install(TARGETS ${QUON_SHARED_LIBRARIES} ${_quon_header_libraries}
        EXPORT quonTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
                NAMELINK_COMPONENT Development)
if(NOT QUON_LIBRARY_ONLY)
  install(TARGETS quon_command quon_admin_tool
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Programs)
endif()

# Headers: only those an integrator uses, under include/quon/ and included as "quon/...": the
# server's entry and the owner library, the client interface, the settings, the file manager an
# owner hands the server, the shared memory a client maps, and what these include. They include
# each other by the same prefixed names and use only the QUON_ lock annotations, so a program's
# own folders and macros (an interfaces/ folder, a GUARDED_BY) do not meet them.
set(_quon_header_destination ${CMAKE_INSTALL_INCLUDEDIR}/quon)
install(FILES ${PROJECT_SOURCE_DIR}/server/include/quon/i_quon_server.h
              ${PROJECT_SOURCE_DIR}/owner/include/quon/unit_owner.h
        DESTINATION ${_quon_header_destination} COMPONENT Development)
set(_quon_public_headers
    interfaces/include/interfaces/lock_annotations.h
    components/quoni/include/quoni/bitmap_info.h components/quoni/include/quoni/i_bitmap.h
    components/quoni/include/quoni/i_quon.h components/quoni/include/quoni/records.h
    components/quoni/include/quoni/types.h
    components/settings/include/settings/settings.h
    components/filemanager/include/filemanager/directory_file_manager.h
    components/filemanager/include/filemanager/i_filemanager.h
    components/storage/include/storage/bitmap_file_name.h
    components/storage/include/storage/job_mark.h
    components/storage/include/storage/store_names.h
    components/support/include/support/shared_bitmap_memory.h
    components/support/include/support/shared_memory_view.h)
foreach(_header ${_quon_public_headers})
  get_filename_component(_folder ${_header} DIRECTORY)
  get_filename_component(_folder ${_folder} NAME)
  install(FILES ${PROJECT_SOURCE_DIR}/${_header} DESTINATION ${_quon_header_destination}/${_folder}
          COMPONENT Development)
endforeach()

install(EXPORT quonTargets NAMESPACE quon:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quon
        COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quonConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/quonConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quon)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quonConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quonConfig.cmake ${PROJECT_BINARY_DIR}/quonConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quon COMPONENT Development)

# quon.pc names the prefix that is installed to, which `cmake --install --prefix` may choose only
# then: it is written at install time (cmake/write_pkg_config.cmake).
list(TRANSFORM QUON_SHARED_LIBRARIES PREPEND "-l" OUTPUT_VARIABLE _quon_pc_libs)
list(JOIN _quon_pc_libs " " _quon_pc_libs)
install(CODE "
  set(QUON_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/quon.pc.in\")
  set(QUON_PC_VERSION \"${PROJECT_VERSION}\")
  set(QUON_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QUON_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QUON_PC_MULTIARCH \"${CMAKE_LIBRARY_ARCHITECTURE}\")
  set(QUON_PC_LIBS \"${_quon_pc_libs}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/write_pkg_config.cmake\")"
  COMPONENT Development)

# A library-only build installs the libraries, the headers and the packages for CMake and
# pkg-config; the programs, their services and the Debian packages come with a whole build.
if(QUON_LIBRARY_ONLY)
  return()
endif()

# Each package's copyright and changelog (compressed as Debian wants it) in its doc directory.
set(_quon_debian_docs ${PROJECT_BINARY_DIR}/debian)
set(QUON_VERSION ${PROJECT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${_quon_debian_docs}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${_quon_debian_docs}/changelog
               @ONLY)
add_custom_command(
  OUTPUT ${_quon_debian_docs}/changelog.gz
  COMMAND gzip -9nf ${_quon_debian_docs}/changelog -c > ${_quon_debian_docs}/changelog.gz
  DEPENDS ${_quon_debian_docs}/changelog
  COMMENT "The packages' changelog.gz")
add_custom_target(quon_package_changelog ALL DEPENDS ${_quon_debian_docs}/changelog.gz)
foreach(_component_package Runtime:libquon${QUON_SOVERSION} Development:libquon-dev Programs:quon)
  string(REPLACE ":" ";" _component_package ${_component_package})
  list(GET _component_package 0 _component)
  list(GET _component_package 1 _package)
  install(FILES ${_quon_debian_docs}/copyright ${_quon_debian_docs}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package} COMPONENT ${_component})
endforeach()

# The services: systemd units for a unit per instance name and for the administration server,
# the documented configuration file, and the README they point to.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT Programs)
install(CODE "
  set(QUON_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(QUON_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(QUON_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/write_service_files.cmake\")"
  COMPONENT Programs)

include(cmake/debian.cmake)
