# Per-target warnings, kept in one place.
function(facedebug_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wconversion -Wsign-conversion)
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
