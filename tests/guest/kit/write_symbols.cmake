# cmake -DNM=<nm> -DINPUT=<elf> -DOUTPUT=<file> -P write_symbols.cmake
# Writes the defined symbols of a guest program in address order.
execute_process(COMMAND "${NM}" -n --defined-only "${INPUT}"
  OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${INPUT}")
endif()
