# Checks the direction of the platform's layers: a folder of platform/src includes only folders
# below it in the table, testing/ and trace/ may be used from any layer above base/ and use only
# base/ and parcel/ themselves. Reads every `#include "folder/..."` and names each one that goes
# the wrong way, with its file and line; a folder missing from the table fails too, so that a
# new one gets its place. The C entry points (`extern "C"`) live in c_api/ only.
#
#   cmake -DSOURCE_DIR=platform/src -P cmake/check_layers.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: set SOURCE_DIR to the tree to check")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# Top to bottom; each layer may include itself and any layer after it.
set(layers c_api process session transport binder parcel runtime base)
set(any_layer_may_use testing trace)
set(uses_testing base parcel)
set(uses_trace base parcel)

function(allowed_folders folder out)
  list(FIND layers ${folder} index)
  if(index GREATER_EQUAL 0)
    list(SUBLIST layers ${index} -1 below)
    if(NOT folder STREQUAL "base")
      list(APPEND below ${any_layer_may_use})
    endif()
  elseif(folder IN_LIST any_layer_may_use)
    set(below ${folder} ${uses_${folder}})
  else()
    set(below "")
  endif()
  set(${out} ${below} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
list(SORT sources)
set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  allowed_folders(${folder} allowed)
  if(NOT allowed)
    list(APPEND faults "${source}: folder '${folder}' has no place in the layer table")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^/\"]+)/")
      set(target ${CMAKE_MATCH_1})
      if(NOT target IN_LIST allowed)
        list(APPEND faults "${source}:${number}: ${folder}/ includes ${target}/, which it may not")
      endif()
    elseif(line MATCHES "^[ \t]*extern \"C\"" AND NOT folder STREQUAL "c_api")
      list(APPEND faults "${source}:${number}: a C entry point outside c_api/")
    endif()
  endforeach()
endforeach()

list(LENGTH sources checked)
if(faults)
  list(JOIN faults "\n" report)
  message(FATAL_ERROR "check_layers: includes against the layer direction:\n${report}")
endif()
message(STATUS "check_layers: ${checked} files, every include goes down")
