// The process environment, behind one lock. getenv/setenv are not safe against each other once
// threads run, so every read and write of the environment in the agent goes through here.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvek {

// The variable's value, or nothing when it is not set.
std::optional<std::string> LookupEnv(const std::string& name);
// The variable's value, or the empty text when it is not set.
std::string GetEnv(const std::string& name);
// Sets (overwrites) a variable; false when the name is empty or holds '='.
bool SetEnv(const std::string& name, const std::string& value);
bool UnsetEnv(const std::string& name);
// Every variable as (name, value), in the order of the environment block.
std::vector<std::pair<std::string, std::string>> Environ();

}  // namespace tarvek
