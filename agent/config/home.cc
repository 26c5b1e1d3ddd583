/*
 * Works out which application type the agent runs for and from it where the configuration file
 * lies, using the command line, environment variables and fixed fallbacks. The caller takes the
 * type from AppTypeFromArgs and passes it to ConfFileFor, which starts from the home of
 * TarvekHomeFor, lets more specific variables replace directory and name, and ends in CleanPath.
 * Nothing is kept between calls and the file system is never touched, so a path may name a file
 * that does not exist.
 */
#include "agent/config/home.h"

#include <optional>

#include "common/base/env.h"
#include "common/base/strconv.h"
#include "common/base/unicode.h"

namespace tarvek::agent::config {
namespace {

std::optional<int16_t> ParseAppType(std::string_view text) {
  const Parsed<int64_t> parsed = ParseInt(text, 10, 64);
  if (!parsed.ok()) return std::nullopt;
  // The value is parsed in 64 bits and then cut to its low 16, so a large number wraps and is not
  // refused: 65540 becomes 4.
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(parsed.value)));
}

}  // namespace

int16_t AppTypeFromArgs(const std::vector<std::string>& args) {
  std::optional<std::string> value;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string lower = ToLower(args[i]);
    if (!lower.starts_with("-t")) continue;
    if (lower == "-t") {
      if (i + 1 < args.size()) value = args[i + 1];
    } else if (const size_t eq = lower.find('='); eq != std::string::npos) {
      value = args[i].substr(eq + 1);
    }
    // The first argument that begins with "-t" ends the search even when it gave no value: "-t4"
    // has no "=", so the environment decides and later arguments are not looked at.
    break;
  }
  if (value) {
    if (const std::optional<int16_t> type = ParseAppType(*value)) return *type;
  }
  if (const std::optional<int16_t> type = ParseAppType(GetEnv("TARVEK_APP_TYPE"))) return *type;
  return 3;
}

std::string TarvekHomeFor(int32_t app_type) {
  std::string home = GetEnv("TARVEK_HOME");
  if (home.empty()) home = ".";
  if (app_type == 7 || app_type == 22) {
    if (std::string dotnet = GetEnv("TARVEK_DOTNET_HOME"); !dotnet.empty()) home = dotnet;
  } else if (app_type == 4 || app_type == 21) {
    if (std::string php = GetEnv("TARVEK_PHP_HOME"); !php.empty()) home = php;
  }
  return home;
}

std::string ConfFileFor(int32_t app_type) {
  std::string dir = TarvekHomeFor(app_type);
  if (app_type == 4 || app_type == 21) {
    const std::string php_home = GetEnv("TARVEK_PHP_CONFIG_HOME");
    const std::string php_config = GetEnv("TARVEK_PHP_CONFIG");
    // This return comes before TARVEK_CONFIG_HOME is read, so the complete PHP pair wins over it;
    // with only the PHP directory set, TARVEK_CONFIG_HOME still replaces that directory below.
    if (!php_home.empty() && !php_config.empty()) return CleanPath(php_home + "/" + php_config);
    if (!php_home.empty()) dir = php_home;
  }
  if (std::string config_home = GetEnv("TARVEK_CONFIG_HOME"); !config_home.empty()) {
    dir = config_home;
  }
  std::string name = GetEnv("TARVEK_CONFIG");
  if (name.empty()) name = "tarvek.conf";
  return CleanPath(dir + "/" + name);
}

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A ".." already kept must not be popped by the next one. "a/../../b" drops "a", keeps the
      // second ".." and gives "../b", while "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace tarvek::agent::config
