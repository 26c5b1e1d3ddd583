// The application type, the agent home and the configuration file path.
//
// Environment variables are read through the locked facade (common/base/env.h) on every call;
// an unset and an empty variable are the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvek::agent::config {

// The application type from the command line (the arguments after the program name): the first
// argument that begins with "-t" in lower case decides; "-t" takes the next argument as its value,
// another such argument the text after its first "=" (none without "="). A value that is a
// decimal integer is the type, kept in 16 bits; otherwise TARVEK_APP_TYPE parsed the same way;
// otherwise 3.
int16_t AppTypeFromArgs(const std::vector<std::string>& args);

// The agent home: TARVEK_HOME, or "."; for types 7 and 22 TARVEK_DOTNET_HOME in its place, for
// types 4 and 21 TARVEK_PHP_HOME, when set.
std::string TarvekHomeFor(int32_t app_type);

// The configuration file: for types 4 and 21, TARVEK_PHP_CONFIG inside TARVEK_PHP_CONFIG_HOME when
// both are set; otherwise the directory is the agent home, or TARVEK_PHP_CONFIG_HOME for types 4
// and 21, or TARVEK_CONFIG_HOME when set, and the name TARVEK_CONFIG or "tarvek.conf". The joined
// path is cleaned (CleanPath).
std::string ConfFileFor(int32_t app_type);

// The shortest lexical equivalent of a slash-separated path: repeated slashes become one, "."
// elements go, ".." removes the element before it (none above the root; kept at the start of a
// relative path), no trailing slash but for the root; "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace tarvek::agent::config
