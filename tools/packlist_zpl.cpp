// Packing slip to ZPL: writes the slip the server would print for an order, to look at or render.
//
//   packlist_zpl ORDER.json > slip.zpl
//       Reads the order as /packlist does and writes the slip's ZPL to standard output. A body
//       the reader complains about still gives its slip (as the endpoint prints it); the
//       complaint goes to standard error and the exit status is 1. A file that cannot be read,
//       or a slip beyond the bounds, gives status 2 and no slip.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "zpl/packlist.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: packlist_zpl ORDER.json\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  zpl::PackList order;
  auto read = zpl::ReadPackList(body.str(), order);
  if (auto bounded = order.CheckBounds(); !bounded) {
    std::cerr << bounded.error() << "\n";
    return 2;
  }
  std::cout << order.Generate() << std::flush;
  if (!read) {
    std::cerr << read.error() << "\n";
    return 1;
  }
  return std::cout ? 0 : 2;
}
