# facedebug_generate_interfaces(TARGET DEFINITIONS...): runs the interface compiler over the
# definitions and adds what it writes to TARGET: the sources, and the folder of the headers
# (generated/ under the calling folder's build tree) as a public include directory. Version and
# hash come from the frozen versions in interfaces/frozen/.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

# Cached, so that the tests' folder sees them too.
set(FACEDEBUG_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "The interpreter of the compiler")
set(FACEDEBUG_IDLC ${CMAKE_CURRENT_LIST_DIR}/idlc.py CACHE INTERNAL "The interface compiler")
cmake_path(SET FACEDEBUG_FROZEN_DIR NORMALIZE ${CMAKE_CURRENT_LIST_DIR}/../frozen)
set(FACEDEBUG_FROZEN_DIR ${FACEDEBUG_FROZEN_DIR} CACHE INTERNAL "The frozen versions")

function(facedebug_generate_interfaces target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(GLOB frozen CONFIGURE_DEPENDS ${FACEDEBUG_FROZEN_DIR}/*.api)
  get_filename_component(compiler_dir ${FACEDEBUG_IDLC} DIRECTORY)
  file(GLOB compiler CONFIGURE_DEPENDS ${compiler_dir}/*.py ${compiler_dir}/idl/*.py)
  set(outputs)
  foreach(definition ${ARGN})
    get_filename_component(name ${definition} NAME_WE)
    # The package's folder: the compiler writes aidl/<package as folders>/<name>.h.
    file(STRINGS ${definition} package_line REGEX "^package [A-Za-z0-9_.]+")
    string(REGEX MATCH "^package ([A-Za-z0-9_.]+)" package_line "${package_line}")
    string(REPLACE "." "/" package_dir "${CMAKE_MATCH_1}")
    list(APPEND outputs ${out}/aidl/${package_dir}/${name}.h)
    # An interface has a source as well; an enumeration is its header alone.
    file(STRINGS ${definition} interface_line REGEX "^interface ")
    if(interface_line)
      list(APPEND outputs ${out}/${name}.cpp)
    endif()
  endforeach()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${FACEDEBUG_PYTHON} -B ${FACEDEBUG_IDLC} generate --out ${out}
            --frozen ${FACEDEBUG_FROZEN_DIR} ${ARGN}
    DEPENDS ${ARGN} ${frozen} ${compiler}
    COMMENT "Compiling the interface definitions of ${target}"
    VERBATIM)
  list(FILTER outputs INCLUDE REGEX "\\.cpp$")
  target_sources(${target} PRIVATE ${outputs})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${out}>)
endfunction()
