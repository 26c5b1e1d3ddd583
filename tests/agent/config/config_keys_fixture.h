// Test helpers over the whole key table: the rows as data (Catalogue), one apply pass over a file
// text in a clean environment (KeysFixture::Apply), and a text dump of every field of a record.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/apply.h"
#include "agent/config/apply_rows.h"
#include "agent/config/apply_rules.h"
#include "agent/config/config.h"
#include "agent/config/key_reader.h"
#include "agent/config/properties.h"
#include "common/base/format.h"
#include "common/base/strconv.h"
#include "tests/agent/config/config_test_env.h"

namespace tarvek::agent::config::config_test {

// One row of the key table as written: the key resolved for type 3 (empty for derived rows), the
// type, reader, control column and default as their source text.
struct CatalogueRow {
  std::string record;
  std::string field;
  std::string key;
  std::string type;
  std::string control;
  std::string reader;
  std::string def;
};

inline std::vector<CatalogueRow> Catalogue() {
  using namespace rows;  // NOLINT: the rows' vocabulary
  Config type3;
  type3.AppType = 3;
  std::vector<CatalogueRow> out;
  std::string record = "Config";
#define TARVEK_CATALOGUE_ROW(Field, Type, Reader, Key, Control, Default, Rule) \
  out.push_back({record, #Field, KeyName(Key).Resolve(type3), #Type, #Control, #Reader, #Default});
  TARVEK_CONFIG_MAIN_KEYS(TARVEK_CATALOGUE_ROW)
#define TARVEK_CATALOGUE_RECORD(Record, KEYS, EXTRA) \
  record = #Record;                                  \
  KEYS(TARVEK_CATALOGUE_ROW)
  TARVEK_CONFIG_SUB_RECORDS(TARVEK_CATALOGUE_RECORD)
#undef TARVEK_CATALOGUE_RECORD
#undef TARVEK_CATALOGUE_ROW
  return out;
}

// Renders of field values for the dump.
inline std::string Render(bool v) { return v ? "true" : "false"; }
inline std::string Render(int64_t v) { return FormatInt(v); }
inline std::string Render(int32_t v) { return FormatInt(v); }
inline std::string Render(int16_t v) { return FormatInt(v); }
inline std::string Render(uint16_t v) { return FormatInt(v); }
inline std::string Render(uint8_t v) { return FormatInt(v); }
inline std::string Render(float v) { return FormatFloat(v, 'g', -1, 32); }
inline std::string Render(const std::string& v) { return Sprintf("%q", v); }
inline std::string Render(Millis v) { return FormatInt(v.count()) + "ms"; }
inline std::string Render(Seconds v) { return FormatInt(v.count()) + "s"; }
inline std::string Render(const CloseAction& v) { return v ? "set" : "unset"; }
inline std::string Render(const TextList& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + Render(v[i]);
  return out + "]";
}
inline std::vector<int32_t> SortedInts(const IntSetRef& set) {
  std::vector<int32_t> out;
  if (!set) return out;
  for (auto e = set->Values(); e->HasMoreElements();) out.push_back(e->NextInt());
  std::sort(out.begin(), out.end());
  return out;
}
inline std::vector<std::string> SortedTexts(const StringSetRef& set) {
  std::vector<std::string> out;
  if (!set) return out;
  for (auto e = set->Keys(); e->HasMoreElements();) out.push_back(e->NextString());
  std::sort(out.begin(), out.end());
  return out;
}
inline std::string Render(const IntSetRef& v) {
  if (!v) return "nil";
  std::string out = "{";
  for (int32_t n : SortedInts(v)) out += (out.size() > 1 ? " " : "") + FormatInt(n);
  return out + "}";
}
inline std::string Render(const StringSetRef& v) {
  if (!v) return "nil";
  std::string out = "{";
  for (const std::string& s : SortedTexts(v)) out += (out.size() > 1 ? " " : "") + Render(s);
  return out + "}";
}

// Every field of the record as "Record.Field=value" lines, identity first, in table order.
inline std::string Dump(const Config& c) {
  std::ostringstream out;
  out << "Config.AppType=" << Render(c.AppType) << "\n";
  out << "Config.PCODE=" << Render(c.PCODE) << "\nConfig.OID=" << Render(c.OID) << "\n";
  out << "Config.OKIND=" << Render(c.OKIND) << "\nConfig.OKIND_NAME=" << Render(c.OKIND_NAME)
      << "\n";
  out << "Config.ONODE=" << Render(c.ONODE) << "\nConfig.ONODE_NAME=" << Render(c.ONODE_NAME)
      << "\n";
  std::string record = "Config";
#define TARVEK_DUMP_ROW(Field, Type, Reader, Key, Control, Default, Rule) \
  out << record << "." #Field "=" << Render(c.Field) << "\n";
  TARVEK_CONFIG_MAIN_KEYS(TARVEK_DUMP_ROW)
#define TARVEK_DUMP_RECORD(Record, KEYS, EXTRA) \
  record = #Record;                             \
  KEYS(TARVEK_DUMP_ROW)
  TARVEK_CONFIG_SUB_RECORDS(TARVEK_DUMP_RECORD)
#undef TARVEK_DUMP_RECORD
#undef TARVEK_DUMP_ROW
  return out.str();
}

// A fixture whose environment holds none of the variables the pass reads (every key, every alias,
// the container and home variables); Apply runs one pass over a file text.
class KeysFixture : public ::testing::Test {
 protected:
  KeysFixture() {
    for (const CatalogueRow& row : Catalogue()) {
      if (!row.key.empty()) env_.Unset(row.key);
    }
    for (const auto& [key, alias] : EnvKeys()) {
      env_.Unset(key);
      env_.Unset(alias);
    }
    for (const char* name :
         {"tarvek.name", "tarvek.okind", "tarvek.onode", "velkarune.server.host",
          "velkarune.server.port", "POD_NAME", "PODNAME", "OKIND", "NODE_NAME", "NODE_IP",
          "TARVEK_HOME", "TARVEK_DOTNET_HOME", "TARVEK_PHP_HOME", "log_stdout_enabled"}) {
      env_.Unset(name);
    }
  }

  // The record of one pass over `text` for `app_type`, starting from `previous` (a zeroed record
  // when absent).
  Config Apply(const std::string& text, int16_t app_type = 3, const Config* previous = nullptr) {
    Config base = previous != nullptr ? *previous : Config{};
    base.AppType = app_type;
    Config next = base;
    ApplyPass pass(next, base, std::make_shared<const Properties>(Properties::Parse(text)), log_,
                   /*shutdown_set_outside=*/false, logutil::DefaultLogSettings(), nullptr);
    RunApplyPass(pass);
    return next;
  }

  ScopedEnv env_;
  RecordingLog log_;
};

}  // namespace tarvek::agent::config::config_test
