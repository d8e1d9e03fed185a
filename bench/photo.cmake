# A 4 x 6 inch photo upload to ZPL next to plain libpng, libjpeg and giflib clients, A B A B.
printserver_bench(photo_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/photo_bench.cpp
  LIBS zpl PNG::PNG JPEG::JPEG GIF::GIF TIFF::TIFF)
