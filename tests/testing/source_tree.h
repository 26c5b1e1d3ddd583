// Where tests find files of the source tree (test data, the collector simulator) and programs of
// the build tree (packdump), whatever the working directory. Both come from the build as absolute
// paths.
#pragma once

#include <filesystem>

namespace tarvek::testing {

inline std::filesystem::path SourceTree() { return TARVEK_SOURCE_DIR; }
inline std::filesystem::path BuildTree() { return TARVEK_BUILD_DIR; }

}  // namespace tarvek::testing
