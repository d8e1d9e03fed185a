# A fresh client's reply time and the server's memory while hostile crowds wait on it: readers
# of a large stored file that read nothing, slow heads at a low descriptor limit (run:
# build/bench/bench/flood_bench static|descriptors [rounds] [clients] [gzip|plain]).
if(NOT WIN32)
  printserver_bench(flood_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flood_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/server_process.cpp
    LIBS Poco::Foundation fmt::fmt)
  target_compile_definitions(flood_bench PRIVATE PRINTSERVER_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(flood_bench printserver)
endif()
