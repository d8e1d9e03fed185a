# Cost of one raw job through the spooler seam into the private CUPS test printer stack.
if(NOT WIN32)
  printserver_bench(spooler_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/spooler_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/printer_stack.cpp
    LIBS printer Cups::Cups)
  target_compile_definitions(spooler_bench PRIVATE
    PRINTER_STACK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PRINTER_STACK_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(spooler_bench print_sink)
endif()
