/*
 * Declares typed options in a name-ordered map, fills them from an argument list and prints a
 * usage text. Declarations must come before Parse, which looks each name up in the map and hands
 * the value text to Set for conversion by kind. The getters then read the same entries, so they
 * give defaults for options that were not passed.
 */
#include "agent/util/cmdline/cmdline.h"

#include "common/base/strconv.h"

namespace tarvek::agent::cmdline {

void OptionSet::Int(const std::string& name, int64_t def, std::string help) {
  Option o;
  o.kind = Kind::kInt;
  o.help = std::move(help);
  o.int_value = def;
  // An empty def_text makes Usage leave out the default note, so a zero default is not shown.
  o.def_text = def == 0 ? "" : std::to_string(def);
  options_[name] = std::move(o);
}

void OptionSet::Text(const std::string& name, std::string def, std::string help) {
  Option o;
  o.kind = Kind::kText;
  o.help = std::move(help);
  // The quoted copy has to be made before def is moved into text_value.
  o.def_text = def.empty() ? "" : "\"" + def + "\"";
  o.text_value = std::move(def);
  options_[name] = std::move(o);
}

void OptionSet::Switch(const std::string& name, bool def, std::string help) {
  Option o;
  o.kind = Kind::kSwitch;
  o.help = std::move(help);
  o.switch_value = def;
  o.def_text = def ? "true" : "";
  options_[name] = std::move(o);
}

std::optional<std::string> OptionSet::Set(const std::string& name, Option& option,
                                          const std::string& value) {
  switch (option.kind) {
    case Kind::kInt: {
      const Parsed<int64_t> n = ParseInt(value, 10, 64);
      if (!n.ok()) {
        return "invalid value \"" + value + "\" for option -" + name + ": " +
               (n.status == ParseStatus::kRange ? "value out of range" : "not an integer");
      }
      option.int_value = n.value;
      break;
    }
    case Kind::kText:
      option.text_value = value;
      break;
    case Kind::kSwitch: {
      const Parsed<bool> b = ParseBool(value);
      if (!b.ok()) return "invalid value \"" + value + "\" for option -" + name + ": not a boolean";
      option.switch_value = b.value;
      break;
    }
  }
  // A value that fails to convert returns earlier, leaving the option's value and its set flag as
  // they were.
  option.set = true;
  return std::nullopt;
}

Result<std::vector<std::string>> OptionSet::Parse(const std::vector<std::string>& args) {
  using Rest = Result<std::vector<std::string>>;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The index has not advanced yet, so the argument that ends parsing is the first one returned.
    if (arg.size() < 2 || arg[0] != '-') break;
    ++i;
    // Here the index is already past "--", which keeps it out of the returned arguments.
    if (arg == "--") break;
    // Only the first "=" splits: "-name=a=b" gives the value "a=b". Without one, written is the
    // whole argument.
    const size_t eq = arg.find('=');
    const std::string written = arg.substr(0, eq);
    // Two dashes only before a long name ("--help"): "--t" is not "-t".
    const size_t dashes = written.starts_with("--") && written.size() > 3 ? 2 : 1;
    const std::string name = written.substr(dashes);
    const auto it = options_.find(name);
    // "--t" keeps one dash and becomes the name "-t", refused here; "-=x" leaves an empty name.
    if (name.empty() || name[0] == '-' || it == options_.end()) {
      return Rest::Failure("option provided but not defined: " + written);
    }
    Option& option = it->second;
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (option.kind == Kind::kSwitch) {
      // A switch does not take the next argument: "-v false" turns v on, and parsing then ends at
      // "false".
      value = "true";
    } else if (i < args.size()) {
      value = args[i++];
    } else {
      return Rest::Failure("option needs an argument: -" + name);
    }
    if (std::optional<std::string> error = Set(name, option, value)) {
      return Rest::Failure(std::move(*error));
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

// A kind mismatch counts as not found, so a getter does not read a value field that belongs to
// another kind.
const OptionSet::Option* OptionSet::Find(std::string_view name, Kind kind) const {
  const auto it = options_.find(name);
  return it == options_.end() || it->second.kind != kind ? nullptr : &it->second;
}

int64_t OptionSet::GetInt(std::string_view name) const {
  const Option* o = Find(name, Kind::kInt);
  return o ? o->int_value : 0;
}

std::string OptionSet::GetText(std::string_view name) const {
  const Option* o = Find(name, Kind::kText);
  return o ? o->text_value : std::string();
}

bool OptionSet::GetSwitch(std::string_view name) const {
  const Option* o = Find(name, Kind::kSwitch);
  return o ? o->switch_value : false;
}

bool OptionSet::IsSet(std::string_view name) const {
  const auto it = options_.find(name);
  return it != options_.end() && it->second.set;
}

std::string OptionSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {
    // An option declared with an empty help text stays hidden here but is still accepted by Parse.
    if (option.help.empty()) continue;
    out += "  -" + name;
    std::string help = option.help;
    if (!option.def_text.empty()) help += " (default " + option.def_text + ")";
    switch (option.kind) {
      case Kind::kInt:
        out += " int\n        " + help + "\n";
        break;
      case Kind::kText:
        out += " string\n        " + help + "\n";
        break;
      case Kind::kSwitch:
        out += "\t" + help + "\n";
        break;
    }
  }
  return out;
}

}  // namespace tarvek::agent::cmdline
