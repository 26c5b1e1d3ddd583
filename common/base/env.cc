/*
 * Reads and changes the process environment, holding one mutex for the whole of each access.
 * Results are copied out under the lock, because a later setenv or unsetenv may invalidate the
 * text that getenv or environ points to.
 */
#include "common/base/env.h"

#include <cstdlib>

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"

extern char** environ;

namespace tarvek {
namespace {

// Guards the environment block (the process's, so no member names it).
Mutex& EnvMutex() {
  static NoDestructor<Mutex> mu;  // used until the process ends
  return *mu;
}

// The block stores each entry as name=value, so a name holding '=' would be split in the wrong
// place when read back.
bool ValidName(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos;
}

}  // namespace

std::optional<std::string> LookupEnv(const std::string& name) {
  MutexLock guard(EnvMutex());
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string GetEnv(const std::string& name) { return LookupEnv(name).value_or(""); }

bool SetEnv(const std::string& name, const std::string& value) {
  if (!ValidName(name)) return false;
  MutexLock guard(EnvMutex());
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool UnsetEnv(const std::string& name) {
  if (!ValidName(name)) return false;
  MutexLock guard(EnvMutex());
  return ::unsetenv(name.c_str()) == 0;
}

std::vector<std::pair<std::string, std::string>> Environ() {
  MutexLock guard(EnvMutex());
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const size_t eq = entry.find('=');
    // Only the first '=' separates: "A=b=c" gives "A" and "b=c". An entry without one is skipped.
    if (eq == std::string::npos) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

}  // namespace tarvek
