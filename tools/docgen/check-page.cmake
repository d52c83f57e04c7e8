# Fails when the committed page differs from what the generator writes now,
# showing the difference and how to bring the page up to date.
#   cmake -DGENERATOR=... -DPAGE=docs/configuration.md -DOUTPUT=... -P check-page.cmake
execute_process(COMMAND ${GENERATOR} ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed (${rc})")
endif()
if(NOT EXISTS ${PAGE})
  message(FATAL_ERROR "${PAGE} is missing; write it with:\n"
    "  cmake --build build --target configuration-doc")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${PAGE} ${OUTPUT}
  RESULT_VARIABLE differs)
if(differs)
  find_program(DIFF diff)
  if(DIFF)
    execute_process(COMMAND ${DIFF} -u ${PAGE} ${OUTPUT})
  endif()
  message(FATAL_ERROR "${PAGE} is not what the settings table gives "
    "(the table is in src/params.cpp, the page's text in tools/docgen/main.c); "
    "rewrite it with:\n  cmake --build build --target configuration-doc\n"
    "and commit the page with the change.")
endif()
