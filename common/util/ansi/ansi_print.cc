/*
 * Both colour functions hand their code, without its ESC byte, to one helper, which copies the
 * text plain or puts nine bytes of escapes around it.
 */
#include "common/util/ansi/ansi_print.h"

namespace tarvek::ansi {
namespace {

std::string Wrap(std::string_view colour, std::string_view text) {
  if (!enable.load(std::memory_order_relaxed)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 10);
  out += '\x1B';
  out += colour;
  out += text;
  out += "\x1B[0m";
  return out;
}

}  // namespace

std::string Red(std::string_view text) { return Wrap("[31m", text); }
std::string Green(std::string_view text) { return Wrap("[32m", text); }

}  // namespace tarvek::ansi
