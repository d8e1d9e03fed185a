# Cross build of the Windows program with MinGW-w64 (x86_64, the -posix thread model, whose
# libstdc++ has std::thread and std::mutex), against the static libraries that
# scripts/windows-deps builds into its cache folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PRINTSERVER_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PRINTSERVER_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PRINTSERVER_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${PRINTSERVER_MINGW}-windres)

if(NOT PRINTSERVER_WINDOWS_DEPS)
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows-deps --print-prefix
    OUTPUT_VARIABLE PRINTSERVER_WINDOWS_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE deps_status)
  if(NOT deps_status EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps --print-prefix failed")
  endif()
endif()
if(NOT EXISTS ${PRINTSERVER_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "The Windows libraries are not built in ${PRINTSERVER_WINDOWS_DEPS}: "
                      "run scripts/windows-deps first")
endif()
# try_compile projects run this file again; they get the folder from here.
set(ENV{PRINTSERVER_WINDOWS_DEPS_PREFIX} ${PRINTSERVER_WINDOWS_DEPS})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PRINTSERVER_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${PRINTSERVER_WINDOWS_DEPS} /usr/${PRINTSERVER_MINGW})
set(CMAKE_PREFIX_PATH ${PRINTSERVER_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only, so the program is one file importing system DLLs alone.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${PRINTSERVER_WINDOWS_DEPS})
# Header-only libraries (templates, JSON, stb) sit in the same include folder.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${PRINTSERVER_WINDOWS_DEPS}/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${PRINTSERVER_WINDOWS_DEPS}/include)

# Windows 7 and later, as the libraries were built.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
