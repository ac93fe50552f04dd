# Runs PROGRAM with ARGUMENTS (blank-separated) and fails unless it exits with
# 1 and prints MESSAGE on stderr.
separate_arguments(arguments UNIX_COMMAND "${ARGUMENTS}")
execute_process(COMMAND ${PROGRAM} ${arguments} RESULT_VARIABLE code ERROR_VARIABLE errors
                OUTPUT_QUIET)
if(NOT code EQUAL 1)
  message(FATAL_ERROR "expected exit code 1, got '${code}'; stderr: ${errors}")
endif()
string(FIND "${errors}" "${MESSAGE}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "expected '${MESSAGE}' on stderr, got: ${errors}")
endif()
