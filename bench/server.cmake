# Web server figures: routing cost (Google Benchmark) and, for the whole printserver process,
# start-up to first accepted connection and idle memory (run bench/server_bench.sh).
if(NOT WIN32)
  printserver_bench(router_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/router_bench.cpp
    LIBS http)
  printserver_bench(server_startup_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/server_startup_bench.cpp)
endif()
