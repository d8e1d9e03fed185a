# Base64 decoding, content sniffing and form reading.
printserver_bench(util_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/util_bench.cpp
  LIBS http util)
