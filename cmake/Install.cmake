# `cmake --install` gives a host what it builds against: the engine's static libraries, the
# headers a host includes (the bridges, the delegate and what those include) and the CMake
# package OrvaSync, whose target Orva::desktop brings everything else along.
#
#   find_package(OrvaSync REQUIRED)
#   target_link_libraries(my_host PRIVATE Orva::desktop)
include(CMakePackageConfigHelpers)

# Lowest layer last; the names drop the prefix in the package: Orva::desktop, Orva::app, ...
set(orva_installed_libraries
    orva_desktop orva_app orva_handlers orva_loader orva_sync orva_elements orva_net orva_database
    orva_indexes orva_search orva_store orva_checksum orva_records orva_db_repair orva_db orva_base
    orva_platform orva_proto orva_proto_code orva_pblite orva_warnings)
foreach(library ${orva_installed_libraries})
  string(REGEX REPLACE "^orva_" "" export_name ${library})
  set_target_properties(${library} PROPERTIES EXPORT_NAME ${export_name})
endforeach()

install(TARGETS ${orva_installed_libraries} EXPORT OrvaSyncTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The host-facing headers, at the paths they include each other by: the bridges and the delegate,
# the device description that a host sets before the first server call, the pacing of restarts that
# repair nothing, the deliberate crashes that test its crash reporting, and the base64 of the call
# texts.
foreach(header desktop/application_bridge.h desktop/native_bridge.h desktop/bridge_delegate.h
               desktop/restart_pacer.h desktop/crash.h syncer/app/net/delegate.h
               syncer/app/net/device_version.h platform/clock.h platform/mutex.h platform/base64.h
               proto/pblite/pblite.h)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
endforeach()
# The generated message classes, for the records a host hands over (UnsavedChanges to
# GetUpdateUnsavedChangesMessage) and the bridge's messages, as "proto/<schema>.pb.h": those of
# the schemas whose code the installed archive holds, and not the test schemas generated beside
# them.
get_target_property(orva_installed_schemas orva_proto_code ORVA_SCHEMAS)
foreach(schema ${orva_installed_schemas})
  string(REGEX REPLACE "\\.proto$" ".pb.h" header ${schema})
  get_filename_component(folder proto/${header} DIRECTORY)
  install(FILES ${ORVA_PROTO_GEN_ROOT}/proto/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
endforeach()

set(orva_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/OrvaSync)
install(EXPORT OrvaSyncTargets NAMESPACE Orva:: DESTINATION ${orva_package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OrvaSyncConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/OrvaSyncConfig.cmake
                              INSTALL_DESTINATION ${orva_package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvaSyncConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OrvaSyncConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/OrvaSyncConfigVersion.cmake
        DESTINATION ${orva_package_dir})
