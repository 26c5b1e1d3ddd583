// Prints the agent's configuration reference as markdown, from the key table itself: every row is
// expanded here as the apply pass expands it, so key, reader, Control column, default and rule
// are the table's own values. Defaults that the table computes (ByType, ByPass) are computed the
// same way, for each of the application types the reference covers, from a record applied over an
// empty file with an empty environment. Exits 1 when the table has something this program cannot
// describe (a new gate, a new record) or a meaning names a key the table does not have.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/config/apply.h"
#include "agent/config/apply_rows.h"
#include "agent/config/apply_rules.h"
#include "agent/config/config.h"
#include "agent/config/key_reader.h"
#include "agent/config/properties.h"
#include "agent/util/logutil/logutil.h"
#include "tools/config-reference/meanings.h"

namespace tarvek::tools {
namespace {

using agent::config::ApplyPass;
using agent::config::Config;
using agent::config::ControlAccess;
namespace rows = agent::config::rows;

// The application types the reference covers: Python, PHP, Go (relay), OpenTelemetry.
constexpr int16_t kTypes[] = {3, 4, 8, 10};

class SilentLog final : public agent::config::ConfigLog {
 public:
  void Println(std::string_view, std::string_view) override {}
  void Infoln(std::string_view, std::string_view) override {}
  void Errorf(std::string_view, std::string_view) override {}
  void ApplySettings(const agent::logutil::LogSettings&) override {}
  void Shutdown() override {}
};

SilentLog& Log() {
  static SilentLog log;
  return log;
}

std::shared_ptr<const agent::config::Properties> EmptyFile() {
  return std::make_shared<const agent::config::Properties>(agent::config::Properties::Parse(""));
}

// The record of one pass over an empty file for `type`.
const Config& Applied(int16_t type) {
  static std::map<int16_t, Config> records;
  auto it = records.find(type);
  if (it == records.end()) {
    Config base;
    base.AppType = type;
    Config next = base;
    ApplyPass pass(next, base, EmptyFile(), Log(), false, agent::logutil::DefaultLogSettings(),
                   nullptr);
    agent::config::RunApplyPass(pass);
    it = records.emplace(type, next).first;
  }
  return it->second;
}

// A default as the file would hold it; texts quoted, so that an empty one shows.
template <typename T>
std::string Show(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return rows::NumberText(static_cast<float>(v));
  } else {
    return "\"" + std::string(v) + "\"";
  }
}

// A table cell: "|" escaped, every value in code spans.
std::string Cell(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}
std::string Code(const std::string& text) { return "`" + text + "`"; }

// "3: `a`; 4: `b`" per type, or just "`a`" when every type has the same.
std::string PerType(const std::map<int16_t, std::string>& values) {
  std::set<std::string> distinct;
  for (const auto& [type, value] : values) distinct.insert(value);
  if (distinct.size() == 1) return Code(*distinct.begin());
  std::string out;
  for (const auto& [type, value] : values) {
    if (!out.empty()) out += "; ";
    out += std::to_string(type) + ": " + Code(value);
  }
  return out;
}

template <typename D>
std::string DefaultText(const D& def) {
  std::map<int16_t, std::string> values;
  if constexpr (rows::IsComputedDefault<D>::value) {
    for (int16_t type : kTypes) values[type] = Show(def.fn(Applied(type)));
  } else if constexpr (rows::IsPassDefault<D>::value) {
    for (int16_t type : kTypes) {
      Config next = Applied(type);
      ApplyPass pass(next, next, EmptyFile(), Log(), false, agent::logutil::DefaultLogSettings(),
                     nullptr);
      values[type] = Show(def.fn(pass));
    }
  } else {
    values[0] = Show(def);
  }
  return PerType(values);
}

// The reader's value type, with its unit or bound where the reader has one.
template <typename Field, typename Reader>
std::string TypeText(const Reader& reader) {
  std::string text;
  if constexpr (std::is_same_v<Reader, rows::BoolReader>) {
    text = "boolean";
  } else if constexpr (std::is_same_v<Reader, rows::IntReader>) {
    text = "integer";
  } else if constexpr (std::is_same_v<Reader, rows::LongReader>) {
    text = "integer (64-bit)";
  } else if constexpr (std::is_same_v<Reader, rows::FloatReader> ||
                       std::is_same_v<Reader, rows::FloatTextReader>) {
    text = "decimal";
  } else if constexpr (std::is_same_v<Reader, rows::ThreadCountReader>) {
    text = "threads, at most " + std::to_string(agent::config::kMaxThreadCount);
  } else if constexpr (std::is_same_v<Reader, rows::CipherLevelReader>) {
    text = "0, 128, 192 or 256";
  } else if constexpr (std::is_same_v<Reader, rows::TextReader>) {
    text = "text";
  } else if constexpr (std::is_same_v<Reader, rows::ListReader> ||
                       std::is_same_v<Reader, rows::ListDefReader>) {
    text = "list split at `" + std::string(reader.delimiters) + "`";
  } else if constexpr (std::is_same_v<Reader, rows::IntSetReader>) {
    text = "set of integers split at `" + std::string(reader.delimiters) + "`";
  } else if constexpr (std::is_same_v<Reader, rows::HashCodeSetReader>) {
    text = "set of texts split at `" + std::string(reader.delimiters) + "`";
  } else if constexpr (std::is_same_v<Reader, rows::HashSetReader> ||
                       std::is_same_v<Reader, rows::StringSetReader>) {
    text = "set of texts split at `,`";
  } else {
    static_assert(sizeof(Reader) == 0, "describe the new reader");
  }
  if constexpr (std::is_same_v<Field, agent::config::Millis>) text += ", ms";
  if constexpr (std::is_same_v<Field, agent::config::Seconds>) text += ", s";
  return text;
}

// What a gate means for the user; every gate of the table must be here.
std::string GateText(bool (*gate)(const Config&)) {
  if (gate == nullptr) return "";
  if (gate == &rows::IfEnabled) return "Read only while `enabled` is true.";
  if (gate == &rows::IfStatEnabled) return "Read only while `stat_enabled` is true.";
  if (gate == &rows::IfParentWatchType) return "Read only for types 2 and 3.";
  if (gate == &rows::IfLogSinkEnabled) return "Read only while `logsink_enabled` is true.";
  if (gate == &rows::IfGoGrpcProfileEnabled) {
    return "Read only while `go.grpc_profile_enabled` is true.";
  }
  if (gate == &rows::IfOtelAnyServer) return "Read only while an OTLP receiver runs.";
  if (gate == &rows::IfOtelGrpcServer) {
    return "Read only while `otel_grpc_server_enabled` is true.";
  }
  if (gate == &rows::IfOssEnabled) return "Read only while `oss_enabled` is true.";
  std::cerr << "config_reference: a gate of the key table has no description; add it to "
               "GateText\n";
  std::exit(1);
}

// What a step after the read changes that a user sees; most steps need no word here.
std::string AfterText(void (*after)(ApplyPass&)) {
  if (after == &rows::FallBackToLicense) return "Blank: the value of `license`.";
  if (after == &rows::TakeTarvekName) return "A non-blank `tarvek.name` replaces it.";
  if (after == &rows::KeepSqlNormalizeOn) {
    return "Reading it turns `trace_sql_normalize_enabled` on, whatever that key says.";
  }
  if (after == &rows::ClampCounterTimeout) return "Kept within 1000 to 4000 (0 or less: 0).";
  if (after == &rows::WatchLogWithLogSink) return "The log sink turns it on.";
  if (after == &rows::ForceF2O) return "Turns on the OTLP switches it needs.";
  return "";
}

struct Row {
  std::string key;  // as types 3, 8 and 10 write it
  std::string type;
  std::string def;
  bool settable = false;
  std::string notes;
};

struct Record {
  std::string name;
  std::vector<Row> rows;
};

template <typename Field, typename Reader, typename Def>
void AddRow(Record& record, const Reader& reader, const rows::KeyName& key, ControlAccess control,
            const Def& def, const rows::Rule& rule) {
  if constexpr (std::is_same_v<Reader, rows::DerivedReader>) {
    return;  // no key: nothing to configure
  } else {
    std::map<int16_t, std::string> names;
    for (int16_t type : kTypes) {
      if (type != 4) names[type] = key.Resolve(Applied(type));
    }
    if (std::set<std::string>{names[3], names[8], names[10]}.size() != 1) {
      std::cerr << "config_reference: key " << names[3] << " differs between types\n";
      std::exit(1);
    }
    Row row;
    row.key = names[3];
    row.type = TypeText<Field>(reader);
    row.def = DefaultText(def);
    row.settable = control == ControlAccess::kSettable;
    std::string notes;
    for (const std::string& part : {GateText(rule.gate), AfterText(rule.after)}) {
      if (part.empty()) continue;
      if (!notes.empty()) notes += " ";
      notes += part;
    }
    row.notes = notes;
    record.rows.push_back(std::move(row));
  }
}

std::vector<Record> Records() {
  using namespace agent::config;
  using namespace agent::config::rows;
  std::vector<Record> records;
#define TARVEK_REFERENCE_ROW(Field, Type, Reader, Key, Control, Default, Rule) \
  AddRow<Type>(records.back(), Reader, KeyName(Key), Control, Default, Rule);
  records.push_back({"Config", {}});
  TARVEK_CONFIG_MAIN_KEYS(TARVEK_REFERENCE_ROW)
#define TARVEK_REFERENCE_RECORD(Name, KEYS, EXTRA) \
  records.push_back({#Name, {}});                  \
  KEYS(TARVEK_REFERENCE_ROW)
  TARVEK_CONFIG_SUB_RECORDS(TARVEK_REFERENCE_RECORD)
#undef TARVEK_REFERENCE_RECORD
#undef TARVEK_REFERENCE_ROW
  return records;
}

// The heading of each record; every record of the table must be here.
const std::map<std::string, std::string>& RecordTitles() {
  static const std::map<std::string, std::string> titles{
      {"Config",
       "Main: identity, run control, queues, collector link, datagram intake, profiling, "
       "tracing, meters, log, diagnostics"},
      {"ConfStat", "Statistics tables"},
      {"ConfPHP", "PHP side"},
      {"ConfCounter", "Counters"},
      {"ConfLogSink", "Log-file watcher and log sink"},
      {"ConfFailover", "Collector failover"},
      {"ConfDebugTest", "Debugging switches"},
      {"ConfGo", "Go side"},
      {"ConfGoGrpc", "Go gRPC side"},
      {"ConfProfile", "Profiles"},
      {"ConfForwarder", "Relay mode"},
      {"ConfTrace", "Tracing"},
      {"ConfOtel", "OpenTelemetry receiver"},
      {"ConfOSS", "Open-source tools the agent runs"},
  };
  return titles;
}

void PrintIntro(std::ostream& out) {
  out << "# Agent configuration reference\n\n"
         "<!-- Generated by scripts/gen-config-reference from agent/config/key_table.h; "
         "do not edit by hand. -->\n\n"
         "The agent reads `tarvek.conf` in its home (`TARVEK_HOME`, else the working directory; "
         "`TARVEK_CONFIG_HOME` and `TARVEK_CONFIG` move it), one `key=value` per line, and applies "
         "a change of the file within 3 seconds. A value that does not parse or does not fit its "
         "key is logged and the default used.\n\n"
         "**Application type and key prefix.** The agent's application type (`-t`, else "
         "`TARVEK_APP_TYPE`, else 3) decides some defaults and how keys are spelt in the file. "
         "This reference covers type 3 (Python, the default), 4 (PHP), 8 (Go, relay mode by "
         "default) and 10 (OpenTelemetry receiver); a default that differs between them is given "
         "per type. A type-4 agent reads every key with `"
      << agent::config::FileKey("", 4) << "` in front (`accesskey` is written `"
      << agent::config::FileKey("accesskey", 4)
      << "`; a key that already begins so, like `tarvek.server.host`, stays as it is), so one "
         "file can also hold the PHP extension's settings.\n\n"
         "**Environment.** Every key may also come from the environment variable named exactly "
         "like the key; the file wins unless `use_env_first` is true. These keys also have an "
         "alias variable:";
  bool first = true;
  for (const auto& [key, alias] : agent::config::EnvKeys()) {
    out << (first ? " " : ", ") << "`" << key << "` (`" << alias << "`)";
    first = false;
  }
  out << ".\n\n"
         "**Collector** says whether the collector's control requests may change the key "
         "(`yes`), or only the host's own file and environment may (`no`): every key that opens "
         "a listener, names a path, host, port, user, group, mode, process or command, or holds "
         "a secret is the host's alone.\n";
}

int Main() {
  // The computed defaults must not depend on the environment this program runs in.
  clearenv();
  const std::vector<Record> records = Records();
  std::set<std::string> keys;
  for (const Record& record : records) {
    if (!RecordTitles().contains(record.name)) {
      std::cerr << "config_reference: record " << record.name << " has no title in "
                << "RecordTitles\n";
      return 1;
    }
    for (const Row& row : record.rows) keys.insert(row.key);
  }
  for (const auto& [key, meaning] : KeyMeanings()) {
    if (!keys.contains(key)) {
      std::cerr << "config_reference: a meaning names the key " << key
                << ", which the key table does not have\n";
      return 1;
    }
  }
  std::ostringstream out;
  PrintIntro(out);
  for (const Record& record : records) {
    out << "\n## " << RecordTitles().at(record.name) << "\n\n"
        << "| Key | Type | Default | Collector | Meaning |\n|---|---|---|---|---|\n";
    for (const Row& row : record.rows) {
      std::string meaning;
      if (auto it = KeyMeanings().find(row.key); it != KeyMeanings().end()) meaning = it->second;
      if (!row.notes.empty()) meaning += (meaning.empty() ? "" : " ") + row.notes;
      out << "| " << Code(row.key) << " | " << Cell(row.type) << " | " << Cell(row.def) << " | "
          << (row.settable ? "yes" : "no") << " | " << Cell(meaning) << " |\n";
    }
  }
  std::cout << out.str();
  return std::cout.good() ? 0 : 1;
}

}  // namespace
}  // namespace tarvek::tools

int main() { return tarvek::tools::Main(); }
