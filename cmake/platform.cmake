# Declaring a component's platform files once: the files named first are built everywhere but
# Windows, the files after WINDOWS only there.
#
#   printserver_platform_sources(queue platform_linux.cpp WINDOWS platform_windows.cpp)
function(printserver_platform_sources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "WINDOWS")
  if(WIN32)
    target_sources(${target} PRIVATE ${arg_WINDOWS})
  else()
    target_sources(${target} PRIVATE ${arg_UNPARSED_ARGUMENTS})
  endif()
endfunction()
