// The stored web files as the build step lays them out (assets_table.cpp is generated).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace embed {

// One stored file: its name ("embed/" and the file name) and its content as one gzip member.
struct StoredFile {
  std::string_view name;
  const unsigned char* gzip;
  std::size_t size;
};

// Every stored file, in the order of the build's list.
std::span<const StoredFile> StoredFiles();

}  // namespace embed
