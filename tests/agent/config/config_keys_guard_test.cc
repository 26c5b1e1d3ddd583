// Guards of the key table: every key of testdata/keys.tsv (key, field, type and default as the
// key documentation gives them) against the rows in code, and the record of an empty file per
// application type against the golden dumps in testdata/defaults.
//
// To regenerate the golden dumps after an intended change, run the suite with
// TARVEK_REGEN_GOLDEN=1 and review the difference before committing it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/base/env.h"
#include "common/base/unicode.h"
#include "tests/agent/config/config_keys_fixture.h"
#include "tests/testing/source_tree.h"

namespace tarvek::agent::config {
namespace {

using config_test::Catalogue;
using config_test::CatalogueRow;
using config_test::KeysFixture;

std::filesystem::path TestData() {
  return tarvek::testing::SourceTree() / "tests/agent/config/testdata";
}

struct DocRow {
  std::string key, field, type, def;
};

std::vector<DocRow> ReadKeysTsv() {
  std::vector<DocRow> rows;
  std::istringstream in(config_test::ReadText((TestData() / "keys.tsv").string()));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      cells.push_back(line.substr(start, tab - start));
    }
    cells.push_back(line.substr(start));
    EXPECT_EQ(cells.size(), 4u) << line;
    if (cells.size() == 4) rows.push_back({cells[0], cells[1], cells[2], cells[3]});
  }
  return rows;
}

// The documented default as a literal ("" for an empty one), or nothing for a default described in
// words (it depends on the application type or on other keys; the golden dumps cover those).
std::optional<std::string> DocLiteral(const std::string& def) {
  if (def.empty() || def == "empty" || def.starts_with("empty (")) return std::string();
  if (def.starts_with("\"")) {
    const size_t end = def.find('"', 1);
    return def.substr(1, end - 1);
  }
  if (def == "true" || def == "false" || ParseFloat(def, 64).ok()) return def;
  return std::nullopt;
}

// The row's default as a literal, or nothing when the row computes it.
std::optional<std::string> CodeLiteral(const std::string& def) {
  if (def.starts_with("By")) return std::nullopt;
  if (def.starts_with("\"")) return def.substr(1, def.size() - 2);
  if (def.ends_with("F")) return def.substr(0, def.size() - 1);
  return def;
}

// The field types and readers that implement each documented type.
bool TypeMatches(const std::string& doc, const CatalogueRow& row) {
  static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> kTypes = {
      {"bool", {{"bool", "Bool"}}},
      {"32-bit integer",
       {{"int32_t", "Int"}, {"int32_t", "ThreadCount"}, {"int32_t", "CipherLevel"}}},
      {"64-bit integer", {{"int64_t", "Long"}}},
      {"64-bit integer read as 32-bit integer", {{"int64_t", "Int"}}},
      {"integer", {{"int64_t", "Int"}}},  // the 64-bit fields of ConfTrace, read as 32-bit
      {"text", {{"std::string", "Text"}}},
      {"text list", {{"TextList", "List("}, {"TextList", "ListDef("}}},
      {"StringSet", {{"StringSetRef", "StringSetOf"}}},
      {"IntSet",
       {{"IntSetRef", "HashCodeSet("}, {"IntSetRef", "HashSet"}, {"IntSetRef", "IntSetOf("}}},
      {"32-bit float", {{"float", "Float"}}},  // Float and FloatText
      {"unsigned 16-bit", {{"uint16_t", "Long"}}},
      {"unsigned 8-bit", {{"uint8_t", "Int"}}},
      {"duration", {{"Millis", "Int"}, {"Seconds", "Int"}}},
  };
  const auto it = kTypes.find(doc);
  if (it == kTypes.end()) return false;
  const bool derived = row.reader == "Derived";
  for (const auto& [type, reader] : it->second) {
    if (row.type == type && (derived || row.reader.starts_with(reader))) return true;
  }
  return false;
}

TEST(ConfigKeysGuardTest, DocumentedKeysMatchTheTable) {
  const std::vector<CatalogueRow> code = Catalogue();
  std::map<std::string, const CatalogueRow*> by_field;
  for (const CatalogueRow& row : code) {
    EXPECT_TRUE(by_field.emplace(row.field, &row).second) << "field twice: " << row.field;
  }

  std::set<std::string> documented_keys;
  for (const DocRow& doc : ReadKeysTsv()) {
    SCOPED_TRACE(doc.key + " " + doc.field);
    documented_keys.insert(doc.key);
    // A key documented under another field in parentheses is read by that field's rule.
    if (doc.field.starts_with("(")) continue;
    const auto it = by_field.find(doc.field);
    ASSERT_NE(it, by_field.end()) << "no row for the field";
    const CatalogueRow& row = *it->second;
    if (doc.key == "(derived)") {
      EXPECT_EQ(row.reader, "Derived");
    } else {
      EXPECT_EQ(row.key, doc.key);
    }
    EXPECT_TRUE(TypeMatches(doc.type, row)) << row.type << " " << row.reader;
    const std::optional<std::string> doc_def = DocLiteral(doc.def);
    const std::optional<std::string> code_def = CodeLiteral(row.def);
    if (row.reader == "Derived") continue;
    if (doc_def) {
      ASSERT_TRUE(code_def.has_value()) << "computed default " << row.def;
      if (doc.type == "32-bit float") {
        EXPECT_EQ(ParseFloat(*code_def, 32).value, ParseFloat(*doc_def, 32).value);
      } else {
        EXPECT_EQ(*code_def, *doc_def);
      }
    } else if (doc.key != "master_agent_host") {  // a site constant
      EXPECT_FALSE(code_def.has_value()) << "constant default for " << doc.def;
    }
  }

  // Keys of our own beyond the documented tables.
  const std::set<std::string> own = {"accesskey",
                                     "license",
                                     "paramkey_default",
                                     "pprof_http_remote_allowed",
                                     "net_key_greeting",
                                     "cloud_metadata_url",
                                     "shm_mode",
                                     "shm_group",
                                     "otel_grpc_server_listen_host",
                                     "otel_grpc_server_max_message_size",
                                     "otel_queue_max_bytes",
                                     "otel_span_collector_max_bytes",
                                     "logsink_queue_max_bytes"};
  for (const CatalogueRow& row : code) {
    if (row.key.empty()) continue;
    EXPECT_TRUE(documented_keys.count(row.key) == 1 || own.count(row.key) == 1)
        << "undocumented key " << row.key;
  }
}

class ConfigKeysDefaultsTest : public KeysFixture, public ::testing::WithParamInterface<int> {};

TEST_P(ConfigKeysDefaultsTest, EmptyFileMatchesGoldenDump) {
  const int16_t type = static_cast<int16_t>(GetParam());
  const std::string dump = config_test::Dump(Apply("", type));
  const std::string path =
      (TestData() / "defaults" / ("type_" + std::to_string(type) + ".txt")).string();
  if (LookupEnv("TARVEK_REGEN_GOLDEN").value_or("") == "1") {
    config_test::WriteText(path, dump);
    GTEST_SKIP() << "wrote " << path;
  }
  EXPECT_EQ(dump, config_test::ReadText(path)) << "golden " << path;
}

INSTANTIATE_TEST_SUITE_P(AppTypes, ConfigKeysDefaultsTest,
                         ::testing::Values(3, 4, 8, 10, 21, 22, 30, 31, 32));

}  // namespace
}  // namespace tarvek::agent::config
