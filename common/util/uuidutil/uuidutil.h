// Random UUIDs (version 4, RFC 4122 variant) from the kernel's secure random source.
#pragma once

#include <string>

namespace tarvek::uuidutil {

// 36 characters: 32 lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by '-'.
// The empty text when the random source fails.
std::string Generate();

}  // namespace tarvek::uuidutil
