# What the job journal costs: recording, listing 100,000 records, following pending jobs, the
# file's size under large labels (run: build/bench/bench/journal_bench [labels per round]
# [rounds per side] [pending jobs] [parts, e.g. 4]).
if(NOT WIN32)
  printserver_bench(journal_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/journal_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/printer_stack.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/server_process.cpp
    LIBS journal util Cups::Cups Poco::Net Poco::Foundation fmt::fmt)
  target_compile_definitions(journal_bench PRIVATE PRINTSERVER_BUILD_DIR="${PROJECT_BINARY_DIR}"
    PRINTER_STACK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PRINTER_STACK_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(journal_bench print_sink printserver)
endif()
