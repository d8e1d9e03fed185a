# Packing slips: render rate of a 20-item order, and slips end to end through the server into the
# private printer stack next to a plain libcups client (run: build/bench/bench/packlist_bench);
# the server's memory under refused 1 MiB slips (packlist_bench refused [rounds] [clients]).
if(NOT WIN32)
  printserver_bench(packlist_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/packlist_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/printer_stack.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/server_process.cpp
    LIBS zpl Cups::Cups fmt::fmt)
  target_compile_definitions(packlist_bench PRIVATE
    PRINTER_STACK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PRINTER_STACK_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(packlist_bench print_sink printserver)
endif()
