# The JSON outcome reply through the real server and idempotency look-ups
# (run: build/bench/bench/outcome_bench [posts of each kind]).
if(NOT WIN32)
  printserver_bench(outcome_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/outcome_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/printer_stack.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/server_process.cpp
    LIBS webserver util Cups::Cups Poco::Net Poco::Foundation fmt::fmt)
  target_compile_definitions(outcome_bench PRIVATE
    PRINTER_STACK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PRINTER_STACK_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(outcome_bench print_sink printserver)
endif()
