# Writes the SHA-256 digest of a file as a C++ header, as the constant NAME
# (kCorpusDemoSha256 when not given):
# cmake -DINPUT=<file> -DOUTPUT=<header> [-DNAME=<constant>] -P corpus_demo_digest.cmake
if(NOT NAME)
  set(NAME kCorpusDemoSha256)
endif()
file(SHA256 "${INPUT}" digest)
file(WRITE "${OUTPUT}.part"
  "// Generated from ${INPUT}.\n#pragma once\n\ninline constexpr char ${NAME}[] = \"${digest}\";\n")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
