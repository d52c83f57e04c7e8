# Fails unless the shared library exports exactly the seven tarnovox_ calls.
execute_process(COMMAND nm -D --defined-only ${LIB}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
set(want tarnovox_free_string tarnovox_last_error tarnovox_read tarnovox_start
    tarnovox_stop tarnovox_version tarnovox_write)
if(NOT names STREQUAL want)
  message(FATAL_ERROR "exported: ${names}\nwanted: ${want}")
endif()
