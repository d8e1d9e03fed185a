// Decodes the picture files named on the command line with the server's decoders and prints one
// line per file: "WIDTH HEIGHT BLACK" (BLACK: the pixels the black/white rule makes black) or
// "error: REASON". The Wine proof runs the Windows build of it on pictures it knows, since no
// route of the server hands a TIFF to the decoder (uploaded TIFFs are sent raw).
#include <iostream>
#include <string>

#include "pictures/decode.h"
#include "sys/file.h"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    auto data = sys::ReadWholeFile(argv[i]);
    if (!data) {
      std::cout << "error: " << data.error() << "\n";
      status = 1;
      continue;
    }
    auto bitmap = pictures::DecodePicture(*data);
    if (!bitmap) {
      std::cout << "error: " << bitmap.error() << "\n";
      status = 1;
      continue;
    }
    long black = 0;
    for (int y = 0; y < bitmap->Height(); ++y) {
      for (int x = 0; x < bitmap->Width(); ++x) black += bitmap->Black(x, y) ? 1 : 0;
    }
    std::cout << bitmap->Width() << " " << bitmap->Height() << " " << black << "\n";
  }
  return status;
}
