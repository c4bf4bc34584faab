# Sanitizers apply to every target: instrumented and plain code must not mix.
if(FACEDEBUG_SANITIZE)
  string(REPLACE ";" "," _facedebug_sanitizers "${FACEDEBUG_SANITIZE}")
  add_compile_options(-fsanitize=${_facedebug_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_facedebug_sanitizers})
endif()
