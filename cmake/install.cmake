# Installs the two libraries, their headers and a package config, so that a consumer writes
#   find_package(facedebug CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE facedebug::interfaces)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS binder_ndk facedebug_ndk facedebug_interfaces
  EXPORT facedebugTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/ndk/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ndk
  FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/interfaces/aidl DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(facedebug_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/facedebug)
install(EXPORT facedebugTargets NAMESPACE facedebug:: DESTINATION ${facedebug_config_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/facedebugConfig.cmake.in
  ${PROJECT_BINARY_DIR}/facedebugConfig.cmake INSTALL_DESTINATION ${facedebug_config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/facedebugConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ExactVersion)
install(FILES ${PROJECT_BINARY_DIR}/facedebugConfig.cmake
              ${PROJECT_BINARY_DIR}/facedebugConfigVersion.cmake
  DESTINATION ${facedebug_config_dir})
