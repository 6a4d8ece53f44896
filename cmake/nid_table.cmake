# cmake -DINPUT=<nids.csv> -DOUTPUT=<file.cpp> -P nid_table.cmake
# Turns the NID list into the C++ source of ambrel::builtin_nid_table(), rows in
# file order. Lines are module,NID,name with the NID written as 0x and one to
# eight hexadecimal digits, and ",assigned" after the name of a function whose
# NID is not the hash of its name (scripts/nid_tool.py checks which is which);
# empty lines and lines starting with '#' are skipped.
# A malformed line or a repeated module and NID (or module and name) stops the
# build with the file and line.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "nid_table.cmake needs -DINPUT=<csv> and -DOUTPUT=<cpp>")
endif()
if(NOT EXISTS "${INPUT}" OR IS_DIRECTORY "${INPUT}")
  message(FATAL_ERROR "Cannot open NID CSV: ${INPUT}")
endif()

file(READ "${INPUT}" content)

# Lines are cut out with FIND and SUBSTRING rather than turned into a list, so
# that a ';' or a bracket in a bad line cannot split or merge lines.
set(rows "")
set(row_count 0)
set(line_number 0)
set(seen_nids "")
set(seen_names "")
string(LENGTH "${content}" remaining)
while(remaining GREATER 0)
  string(FIND "${content}" "\n" end)
  if(end EQUAL -1)
    set(line "${content}")
    set(content "")
  else()
    string(SUBSTRING "${content}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${content}" ${next} -1 content)
  endif()
  string(LENGTH "${content}" remaining)
  math(EXPR line_number "${line_number} + 1")

  string(REGEX REPLACE "\r$" "" line "${line}")
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()

  set(where "${INPUT}:${line_number}")
  if(NOT line MATCHES "^([A-Za-z0-9_]+),0[xX]([0-9A-Fa-f]+),([A-Za-z_][A-Za-z0-9_]*)(,assigned)?$")
    message(FATAL_ERROR "${where}: malformed NID row (expected module,0xNID,name[,assigned]): ${line}")
  endif()
  set(module "${CMAKE_MATCH_1}")
  set(digits "${CMAKE_MATCH_2}")
  set(name "${CMAKE_MATCH_3}")
  string(LENGTH "${digits}" digit_count)
  if(digit_count GREATER 8)
    string(REGEX REPLACE "^0+" "" significant "${digits}")
    string(LENGTH "${significant}" digit_count)
    if(digit_count GREATER 8)
      message(FATAL_ERROR "${where}: NID 0x${digits} does not fit in 32 bits")
    endif()
    set(digits "${significant}")
    if(digits STREQUAL "")
      set(digits "0")
    endif()
  endif()
  string(TOUPPER "${digits}" digits)
  string(LENGTH "${digits}" digit_count)
  math(EXPR padding "8 - ${digit_count}")
  string(REPEAT "0" ${padding} zeros)
  set(nid "0x${zeros}${digits}")

  set(nid_key "${module}:${nid}")
  set(name_key "${module}::${name}")
  list(FIND seen_nids "${nid_key}" earlier)
  if(NOT earlier EQUAL -1)
    message(FATAL_ERROR "${where}: ${module} ${nid} appears twice")
  endif()
  list(FIND seen_names "${name_key}" earlier)
  if(NOT earlier EQUAL -1)
    message(FATAL_ERROR "${where}: ${module}::${name} appears twice")
  endif()
  list(APPEND seen_nids "${nid_key}")
  list(APPEND seen_names "${name_key}")

  string(APPEND rows "    {\"${module}\", ${nid}u, \"${name}\"},\n")
  math(EXPR row_count "${row_count} + 1")
endwhile()

if(row_count EQUAL 0)
  set(body "std::span<const BuiltinNid> builtin_nid_table() {\n    return {};\n}\n")
else()
  string(CONCAT body
    "namespace {\n\nconstexpr BuiltinNid kRows[] = {\n${rows}};\n\n}  // namespace\n\n"
    "std::span<const BuiltinNid> builtin_nid_table() {\n    return kRows;\n}\n")
endif()

string(CONCAT source
  "// Generated from ${INPUT} by nid_table.cmake; edit the CSV instead.\n"
  "#include \"core/nid_registry.h\"\n\nnamespace ambrel {\n\n${body}\n}  // namespace ambrel\n")

# Written beside the target and renamed over it, so an interrupted build never
# leaves half a table behind.
file(WRITE "${OUTPUT}.part" "${source}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
