# Installs the libraries, their headers, a CMake package and a pkg-config file, in two
# components: "platform" (the host stand-in for the binder C interface: libbinder_ndk and its
# headers) and "interfaces" (the interface library and the ndk headers). A consumer writes
#   find_package(facedebug 4.0 CONFIG REQUIRED)     # any 4.x
#   target_link_libraries(app PRIVATE facedebug::interfaces)
# or `pkg-config --cflags --libs facedebug`.
include(CMakePackageConfigHelpers)

set(facedebug_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/facedebug)

install(TARGETS binder_ndk
  EXPORT facedebugPlatformTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT platform NAMELINK_COMPONENT platform
  INCLUDES DESTINATION ${FACEDEBUG_INSTALL_INCLUDEDIR})
# The test seams are not among these headers (platform/testing/, the library
# binder_ndk_testing, is never installed).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/
  DESTINATION ${FACEDEBUG_INSTALL_INCLUDEDIR} COMPONENT platform)
install(EXPORT facedebugPlatformTargets NAMESPACE facedebug::
  DESTINATION ${facedebug_config_dir} COMPONENT platform)

install(TARGETS facedebug_ndk facedebug_interfaces
  EXPORT facedebugTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT interfaces
          NAMELINK_COMPONENT interfaces
  INCLUDES DESTINATION ${FACEDEBUG_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/ndk/ DESTINATION ${FACEDEBUG_INSTALL_INCLUDEDIR}/ndk
  COMPONENT interfaces FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/interfaces/aidl
  DESTINATION ${FACEDEBUG_INSTALL_INCLUDEDIR} COMPONENT interfaces)
install(EXPORT facedebugTargets NAMESPACE facedebug::
  DESTINATION ${facedebug_config_dir} COMPONENT interfaces)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/facedebugConfig.cmake.in
  ${PROJECT_BINARY_DIR}/facedebugConfig.cmake INSTALL_DESTINATION ${facedebug_config_dir})
# Any 4.x satisfies a request for 4 or 4.0; a new major version is a new wire contract.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/facedebugConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
# With the platform: a tree of that component alone is a package too.
install(FILES ${PROJECT_BINARY_DIR}/facedebugConfig.cmake
              ${PROJECT_BINARY_DIR}/facedebugConfigVersion.cmake
  DESTINATION ${facedebug_config_dir} COMPONENT platform)

# pkg-config beside the CMake package. The interface library's file name is fixed by the
# package ("com.orvane.face.debug-V4-ndk.so"), so it is named whole with -l:.
# Relocatable: the prefix is found from where the file lies, as for the CMake package.
file(RELATIVE_PATH FACEDEBUG_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" FACEDEBUG_PC_PREFIX "${FACEDEBUG_PC_PREFIX}")
set(FACEDEBUG_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(FACEDEBUG_PC_INCLUDEDIR ${FACEDEBUG_INSTALL_INCLUDEDIR})
set(FACEDEBUG_PC_INTERFACES_LIBRARY
    $<TARGET_FILE_PREFIX:facedebug_interfaces>$<TARGET_FILE_BASE_NAME:facedebug_interfaces>$<TARGET_FILE_SUFFIX:facedebug_interfaces>)
configure_file(${PROJECT_SOURCE_DIR}/cmake/facedebug.pc.in
  ${PROJECT_BINARY_DIR}/facedebug.pc.configured @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/facedebug.pc
  INPUT ${PROJECT_BINARY_DIR}/facedebug.pc.configured)
install(FILES ${PROJECT_BINARY_DIR}/facedebug.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT interfaces)
