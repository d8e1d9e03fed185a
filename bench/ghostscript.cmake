# Rendering a one-page 4 x 6 inch PDF to a ZPL label with the real Ghostscript, and the
# in-process share of it (reading the raster, encoding the graphic field).
if(NOT WIN32)
  printserver_bench(ghostscript_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ghostscript_bench.cpp
    LIBS ghostscript zpl logging fmt::fmt)
endif()
