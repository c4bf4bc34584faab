# -Werror, but for what GCC 12 reports at -O3 inside libstdc++ about string concatenation
# (-Wrestrict), a known false positive that no code of ours can avoid.
function(facedebug_werror target)
  if(FACEDEBUG_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-error=restrict)
    endif()
  endif()
endfunction()

# Per-target warnings, kept in one place.
function(facedebug_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wconversion -Wsign-conversion)
  # Guarded members touched only under their locks (base/thread_annotations.h): clang only.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  facedebug_werror(${target})
endfunction()

# Tests get the common warnings only: GoogleTest's macros trip -Wshadow and -Wconversion.
function(facedebug_test_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  facedebug_werror(${target})
endfunction()
