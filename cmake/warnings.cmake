# Per-target warnings, kept in one place.
function(facedebug_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wconversion -Wsign-conversion)
  # Guarded members touched only under their locks (base/thread_annotations.h): clang only.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(FACEDEBUG_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Tests get the common warnings only: GoogleTest's macros trip -Wshadow and -Wconversion.
function(facedebug_test_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(FACEDEBUG_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
