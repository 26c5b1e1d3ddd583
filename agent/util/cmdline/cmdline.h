// A small command-line option parser: one-dash options with integer, text and switch values.
//
// Syntax: "-name value" or "-name=value" for integer and text options; "-name" turns a switch on
// and "-name=<bool>" sets it (1, t, true, 0, f, false in any case). A name of more than one
// character may also be written with two dashes ("--help"); a one-letter name may not ("--t").
// Parsing stops at the first argument that is not an option ("-" alone and anything without a
// leading dash), and after
// "--", which is consumed. A value that follows as the next argument is taken as it is, even when
// it begins with a dash. Integers are decimal with an optional sign and must fit in 64 bits.
//
// Errors (the error text of Parse's result): an unknown option, a missing value, a value that is
// no integer for an integer option, or a switch value that is no boolean.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/result.h"

namespace tarvek::agent::cmdline {

class OptionSet {
 public:
  // `program` names the program in the usage text.
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Declare an option; declaring a name twice replaces the earlier declaration.
  void Int(const std::string& name, int64_t def, std::string help);
  void Text(const std::string& name, std::string def, std::string help);
  void Switch(const std::string& name, bool def, std::string help);

  // Parses the arguments after the program name into the declared options and gives the
  // arguments from the first non-option on. Values set before an error stay set; the caller is
  // expected to print Usage() and stop on an error.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // The option's current value (its default until Parse sets it); 0, "" or false for an
  // undeclared name or one of another kind.
  int64_t GetInt(std::string_view name) const;
  std::string GetText(std::string_view name) const;
  bool GetSwitch(std::string_view name) const;
  // Whether Parse set the option.
  bool IsSet(std::string_view name) const;

  // "Usage of <program>:" and one entry per option with a help text, in name order: "  -name
  // <kind>" and its help text on the next line, indented, with " (default <value>)" when the
  // default is not the zero value; a switch's help stays on its own line after a tab.
  std::string Usage() const;

 private:
  enum class Kind { kInt, kText, kSwitch };
  struct Option {
    Kind kind = Kind::kSwitch;
    std::string help;
    std::string def_text;
    int64_t int_value = 0;
    std::string text_value;
    bool switch_value = false;
    bool set = false;
  };
  const Option* Find(std::string_view name, Kind kind) const;
  // Sets one option from its value text; an error text on failure.
  std::optional<std::string> Set(const std::string& name, Option& option, const std::string& value);

  std::string program_;
  std::map<std::string, Option, std::less<>> options_;
};

}  // namespace tarvek::agent::cmdline
