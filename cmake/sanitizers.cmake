# Sanitizers apply to every target: instrumented and plain code must not mix.
if(FACEDEBUG_SANITIZE)
  string(REPLACE ";" "," _facedebug_sanitizers "${FACEDEBUG_SANITIZE}")
  add_compile_options(-fsanitize=${_facedebug_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_facedebug_sanitizers})
  # A dynamic-type report stays fatal under the suites' halt_on_error=1, but a process may set
  # halt_on_error=0 for itself: one that fills its descriptor table on purpose gets false reports
  # (the check needs a descriptor of its own) that no suppression can match.
  if("undefined" IN_LIST FACEDEBUG_SANITIZE OR "vptr" IN_LIST FACEDEBUG_SANITIZE)
    add_compile_options(-fsanitize-recover=vptr)
  endif()
endif()
