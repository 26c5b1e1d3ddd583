// Colour wrapping of log text with ANSI escape sequences.
//
// While `enable` is on (from process start; nothing in the agent turns it off) Red and Green wrap
// the text in ESC "[31m" or ESC "[32m" and ESC "[0m"; while it is off they return it unchanged.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace tarvek::ansi {

inline std::atomic<bool> enable{true};

std::string Red(std::string_view text);
std::string Green(std::string_view text);

}  // namespace tarvek::ansi
