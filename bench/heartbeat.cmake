# Cost of one heartbeat exchange next to a bare libcurl POST of the same body, both against a
# local receiver (run: build/bench/bench/heartbeat_bench [rounds] [exchanges per round]).
if(NOT WIN32)
  printserver_bench(heartbeat_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/heartbeat_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/http_receiver.cpp
    LIBS heartbeat configuration logging CURL::libcurl fmt::fmt)
endif()
