# Runs the built binary with one of its generator switches and keeps standard
# output as a file, gzip-compressed when asked. Invoked at build time:
#   cmake -DTARVIK=<binary> -DSWITCH=--help-man -DOUTPUT=<file> [-DGZIP=<gzip>] -P generate.cmake
# The binary logs its version line on standard error; only standard output is
# the document.
foreach(var TARVIK SWITCH OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "generate.cmake needs -D${var}=...")
  endif()
endforeach()

# The help layout follows COLUMNS; pin it so the files do not depend on the
# terminal the build ran in.
set(ENV{COLUMNS} 80)
set(plain "${OUTPUT}")
if(GZIP)
  string(REGEX REPLACE "\\.gz$" "" plain "${OUTPUT}")
endif()
execute_process(COMMAND "${TARVIK}" "${SWITCH}"
  OUTPUT_FILE "${plain}.tmp" ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${plain}.tmp")
  message(FATAL_ERROR "${TARVIK} ${SWITCH} failed (${rc}): ${err}")
endif()
file(SIZE "${plain}.tmp" size)
if(size EQUAL 0)
  file(REMOVE "${plain}.tmp")
  message(FATAL_ERROR "${TARVIK} ${SWITCH} printed nothing")
endif()
file(RENAME "${plain}.tmp" "${plain}")
if(GZIP)
  # -n leaves out the name and time stamp so identical input packs identically.
  execute_process(COMMAND "${GZIP}" -9nf "${plain}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${GZIP} ${plain} failed (${rc})")
  endif()
endif()
