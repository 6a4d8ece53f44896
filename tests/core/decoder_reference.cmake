# Assembles the reference instruction list, disassembles it, and writes the
# (word, mnemonic) pairs that the disassembler printed as a C++ table body.
# Expects AS, OBJDUMP, SOURCE, OBJECT and OUTPUT.
execute_process(
  COMMAND "${AS}" -march=mips32r2 -o "${OBJECT}" "${SOURCE}"
  RESULT_VARIABLE as_result
  ERROR_VARIABLE as_errors)
if(NOT as_result EQUAL 0)
  message(FATAL_ERROR "assembling ${SOURCE} failed:\n${as_errors}")
endif()

execute_process(
  COMMAND "${OBJDUMP}" -d "${OBJECT}"
  RESULT_VARIABLE objdump_result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE objdump_errors)
if(NOT objdump_result EQUAL 0)
  message(FATAL_ERROR "disassembling ${OBJECT} failed:\n${objdump_errors}")
endif()

string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(table "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^ *[0-9a-f]+:\t([0-9a-f]+) \t([^\t ]+)")
    string(APPEND table "{0x${CMAKE_MATCH_1}u, \"${CMAKE_MATCH_2}\"},\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no instructions found in the disassembly of ${OBJECT}")
endif()

file(WRITE "${OUTPUT}.part" "${table}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
