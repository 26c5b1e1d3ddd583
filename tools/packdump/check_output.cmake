# Runs PACKDUMP --hex on INPUT and checks its standard output against EXPECTED and its exit status
# against EXPECTED_STATUS.
execute_process(
  COMMAND "${PACKDUMP}" --hex
  INPUT_FILE "${INPUT}"
  OUTPUT_VARIABLE actual
  RESULT_VARIABLE status)
file(READ "${EXPECTED}" expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "packdump output differs.\n--- expected\n${expected}--- actual\n${actual}")
endif()
if(NOT status EQUAL EXPECTED_STATUS)
  message(FATAL_ERROR "packdump exited with ${status}, expected ${EXPECTED_STATUS}")
endif()
