# Graphic field encoding and the whole picture-upload road to ZPL text.
printserver_bench(zpl_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zpl_bench.cpp
  LIBS zpl PNG::PNG JPEG::JPEG GIF::GIF TIFF::TIFF)
