# Many clients at once through the whole server into the private printer stack
# (run: build/bench/bench/crowd_bench [seconds] [clients] [pause ms] [most labels]).
if(NOT WIN32)
  printserver_bench(crowd_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crowd_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/printer_stack.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/server_process.cpp
    LIBS util Cups::Cups PNG::PNG Poco::Net Poco::Foundation fmt::fmt)
  target_compile_definitions(crowd_bench PRIVATE
    PRINTER_STACK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PRINTER_STACK_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(crowd_bench print_sink printserver)
endif()
