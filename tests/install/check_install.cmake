# Installs the build tree into a scratch prefix and builds the consumer against it: through the
# CMake package with each version request a user may write, and through pkg-config; a request
# for another major version must fail. Then runs both consumers.
# Called by CTest with -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
file(REMOVE_RECURSE ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Versioned sonames with the usual links.
foreach(library libbinder_ndk com.orvane.face.debug-V4-ndk)
  foreach(name ${library}.so ${library}.so.4 ${library}.so.4.0.0)
    file(GLOB found ${prefix}/lib*/${name} ${prefix}/lib*/*/${name})
    if(NOT found)
      message(FATAL_ERROR "not installed: ${name}")
    endif()
  endforeach()
endforeach()
# ... and the soname is the major version's name, as a loader looks it up.
foreach(library libbinder_ndk com.orvane.face.debug-V4-ndk)
  file(GLOB_RECURSE real ${prefix}/${library}.so.4.0.0)
  execute_process(COMMAND readelf -d ${real} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[${library}\\.so\\.4\\]")
    message(FATAL_ERROR "${real}: soname is not ${library}.so.4")
  endif()
endforeach()
# Every header under the project's own folder.
file(GLOB stray LIST_DIRECTORIES true ${prefix}/include/*)
if(NOT stray STREQUAL "${prefix}/include/facedebug")
  message(FATAL_ERROR "headers outside include/facedebug: ${stray}")
endif()

# The test seams stay in the build tree: neither their header nor their library ships.
file(GLOB_RECURSE seams ${prefix}/*testing*)
if(seams)
  message(FATAL_ERROR "test seams installed: ${seams}")
endif()

file(GLOB_RECURSE pc_file ${prefix}/*/facedebug.pc)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
foreach(request 4 4.0)
  set(build ${WORK_DIR}/build-${request})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix} -DFACEDEBUG_REQUEST=${request})
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/consumer)
  run(${build}/consumer_pkgconfig)
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build-5 -G ${GENERATOR}
                        -DCMAKE_PREFIX_PATH=${prefix} -DFACEDEBUG_REQUEST=5
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "find_package(facedebug 5) accepted version 4")
endif()
