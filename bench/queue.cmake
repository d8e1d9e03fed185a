# Remote job queue figures: messages per second through one beanstalkd poller into the private
# printer stack next to a plain client, idle requests per minute, and memory over many messages
# (run: build/bench/bench/queue_bench [messages per round] [rounds] [idle seconds] [memory messages]).
if(NOT WIN32)
  printserver_bench(queue_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/queue_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/printer_stack.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/server_process.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/child_process.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/beanstalkd.cpp
    LIBS app queue util Cups::Cups Poco::Net Poco::Foundation fmt::fmt)
  target_compile_definitions(queue_bench PRIVATE
    PRINTER_STACK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PRINTER_STACK_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(queue_bench print_sink)
endif()
