# Per-target warnings, kept in one place.
function(facedebug_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wconversion -Wsign-conversion)
  if(FACEDEBUG_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
