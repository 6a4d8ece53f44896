# Writes the SHA-256 digest of a file as a C++ header:
# cmake -DINPUT=<file> -DOUTPUT=<header> -P corpus_demo_digest.cmake
file(SHA256 "${INPUT}" digest)
file(WRITE "${OUTPUT}.part"
  "// Generated from ${INPUT}.\n#pragma once\n\ninline constexpr char kCorpusDemoSha256[] = \"${digest}\";\n")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
