# Whole-server figures of the label endpoint against the private printer stack
# (run: build/bench/bench/label_bench [labels per round] [rounds] [clients]).
if(NOT WIN32)
  printserver_bench(label_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/label_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/printer_stack.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/server_process.cpp
    LIBS util Cups::Cups Poco::Net Poco::Foundation fmt::fmt)
  target_compile_definitions(label_bench PRIVATE
    PRINTER_STACK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PRINTER_STACK_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(label_bench print_sink printserver)
endif()
