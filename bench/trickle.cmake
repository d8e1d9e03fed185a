# A fresh client's reply time while hundreds of clients trickle heads and bodies, next to none
# (run: build/bench/bench/trickle_bench [rounds] [heads] [bodies] [requests per round]
# [http|https]).
if(NOT WIN32)
  printserver_bench(trickle_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/trickle_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/server_process.cpp
    LIBS Poco::Foundation fmt::fmt OpenSSL::SSL)
  target_compile_definitions(trickle_bench PRIVATE PRINTSERVER_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(trickle_bench printserver)
endif()
