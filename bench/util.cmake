# Base64 decoding, content sniffing and form reading.
printserver_bench(util_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/util_bench.cpp ${PROJECT_SOURCE_DIR}/src/webserver/form.cpp
    ${PROJECT_SOURCE_DIR}/src/webserver/body.cpp ${PROJECT_SOURCE_DIR}/src/webserver/reply.cpp
    ${PROJECT_SOURCE_DIR}/src/webserver/router.cpp
    ${PROJECT_SOURCE_DIR}/src/webserver/buffered_request.cpp
    ${PROJECT_SOURCE_DIR}/src/webserver/chunked.cpp
  LIBS util sys logging Poco::Net Poco::Foundation)
