# cmake --install: libquon.so, the libraries of the services it needs, the headers a client and
# an owner include, and a CMake package, so that another project builds against quon with
# find_package(quon) and links quon::quon (and quon::quon_filemanager etc. for an owner).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_quon_installed_targets
    quon quon_quoni quon_tolmi quon_filemanager quon_filemanager_api quon_storage
    quon_storage_api quon_format quon_format_api quon_file_layout quon_testpage quon_support
    quon_ao quon_timeservice quon_wem quon_settings quon_service_slot quon_interfaces)

install(TARGETS ${_quon_installed_targets}
        EXPORT quonTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quon_command RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/server/include/ ${PROJECT_SOURCE_DIR}/interfaces/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
file(GLOB _component_includes LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/components/*/include)
foreach(_include ${_component_includes})
  install(DIRECTORY ${_include}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

install(EXPORT quonTargets NAMESPACE quon:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quon)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quonConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/quonConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quon)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quonConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quonConfig.cmake ${PROJECT_BINARY_DIR}/quonConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quon)
