// The wrapper tables as a whole and against the dispatch list: families in walk order with their
// sizes, functions and methods, unique keys, wrappers and slots, and where the two roads differ.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarvek_dispatch.h"
#include "tarvek_handler.h"

namespace {

struct Family {
  std::string name;
  std::vector<tarvek_handler_entry> entries;
};

std::vector<Family> Families() {
  std::vector<Family> out;
#define TABLES_TEST_FAMILY(family)                                    \
  out.push_back({#family,                                             \
                 {std::begin(tarvek_prof_handler_##family##_entries), \
                  std::end(tarvek_prof_handler_##family##_entries)}});
  TARVEK_HANDLER_FAMILIES(TABLES_TEST_FAMILY)
#undef TABLES_TEST_FAMILY
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The lookup keys of an entry as one name: "class::method" or the function.
std::string KeyName(const tarvek_handler_entry& e) {
  return e.class_key == nullptr ? e.key : std::string(e.class_key) + "::" + e.key;
}

TEST(HandlerTables, FourteenFamiliesInWalkOrderHold121Entries) {
  std::vector<std::pair<std::string, size_t>> sizes;
  size_t functions = 0;
  std::map<std::string, int> methods_by_class;
  for (const Family& f : Families()) {
    sizes.emplace_back(f.name, f.entries.size());
    for (const tarvek_handler_entry& e : f.entries) {
      if (e.class_key == nullptr) {
        ++functions;
      } else {
        ++methods_by_class[e.class_key];
      }
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::pair<std::string, size_t>>{
                       {"curl", 7},
                       {"mysql", 5},
                       {"mysqli", 25},
                       {"pdo", 7},
                       {"pgsql", 11},
                       {"oci", 17},
                       {"mssql", 7},
                       {"sqlsrv", 5},
                       {"odbc", 7},
                       {"cubrid", 10},
                       {"phpredis", 10},
                       {"session", 2},
                       {"file", 5},
                       {"socket", 3},
                   }));
  EXPECT_EQ(functions, 91u);
  EXPECT_EQ(
      methods_by_class,
      (std::map<std::string, int>{
          {"mysqli", 9}, {"mysqli_stmt", 4}, {"pdo", 4}, {"pdostatement", 3}, {"redis", 10}}));
}

TEST(HandlerTables, KeysWrappersAndSlotsAreUniqueAndKeysLowerCase) {
  std::set<std::string> keys;
  std::set<tarvek_handler_func> wrappers;
  std::set<tarvek_handler_func*> slots;
  size_t entries = 0;
  for (const Family& f : Families()) {
    for (const tarvek_handler_entry& e : f.entries) {
      ++entries;
      const std::string name = KeyName(e);
      EXPECT_EQ(name, Lower(name)) << "found by its lower-case keys";
      EXPECT_TRUE(keys.insert(name).second) << name;
      EXPECT_TRUE(wrappers.insert(e.wrapper).second) << name;
      EXPECT_TRUE(slots.insert(e.slot).second) << name;
    }
  }
  EXPECT_EQ(entries, 121u);
  // The spare mysqli_stmt_prepare wrapper that no table names has a slot of its own too.
  EXPECT_EQ(wrappers.count(tarvek_prof_handler_mysqli_stmt_prepare), 0u);
  EXPECT_EQ(slots.count(&tarvek_prof_handler_mysqli_stmt_prepare_original), 0u);
}

// Each table entry against the dispatch name of the same function (names compared without case,
// as the tables hold lower-case keys and the dispatch the engine's spelling).
TEST(HandlerTables, BothRoadsReachTheSameRoutineButForTheListedDifferences) {
  std::map<std::string, const tarvek_dispatch_name*> dispatch;
  for (const tarvek_dispatch_name& known : tarvek_dispatch_names) {
    EXPECT_TRUE(dispatch.emplace(Lower(known.full_name), &known).second) << known.full_name;
  }
  const std::map<std::string, tarvek_switch_id> family_switch = {
      {"curl", TARVEK_SWITCH_httpc},
      {"session", TARVEK_SWITCH_session},
      {"file", TARVEK_SWITCH_file},
      {"socket", TARVEK_SWITCH_socket},
  };

  std::set<std::string> default_branch;  // wrapped, but left to the dispatch's default branch
  std::set<std::string> never_enabled;   // wrapped, but never profiled by the enable check
  std::set<std::string> in_tables;
  for (const Family& f : Families()) {
    const auto it = family_switch.find(f.name);
    const tarvek_switch_id expected = it != family_switch.end() ? it->second : TARVEK_SWITCH_sql;
    for (const tarvek_handler_entry& e : f.entries) {
      const std::string name = KeyName(e);
      SCOPED_TRACE(name);
      in_tables.insert(name);
      const auto known = dispatch.find(name);
      ASSERT_NE(known, dispatch.end()) << "every wrapped function is a dispatch name";
      if (known->second->routine == TARVEK_EXEC_none) {
        default_branch.insert(known->second->full_name);
      } else {
        EXPECT_EQ(known->second->routine, e.routine);
      }
      if (known->second->flag == TARVEK_SWITCH_none) {
        never_enabled.insert(known->second->full_name);
      } else {
        EXPECT_EQ(known->second->flag, expected) << "the family's switch";
      }
    }
  }
  EXPECT_EQ(default_branch, (std::set<std::string>{"Redis::auth", "mysqli::connect"}));
  EXPECT_EQ(never_enabled, (std::set<std::string>{"Redis::auth", "cubrid_execute", "cubrid_prepare",
                                                  "mysqli::connect"}));
  // Wrapped on the wrapper road they still reach a routine.
  EXPECT_EQ(tarvek_prof_handler_phpredis_entries[2].routine, TARVEK_EXEC_redis_query);
  EXPECT_STREQ(tarvek_prof_handler_phpredis_entries[2].key, "auth");

  // Dispatch names that no table holds, and the dispatch's names that reach a routine.
  std::set<std::string> dispatch_only;
  int with_routine = 0;
  for (const tarvek_dispatch_name& known : tarvek_dispatch_names) {
    if (!in_tables.contains(Lower(known.full_name))) dispatch_only.insert(known.full_name);
    if (known.routine != TARVEK_EXEC_none) ++with_routine;
  }
  EXPECT_EQ(dispatch_only, (std::set<std::string>{"mysqli_stmt_prepare", "mysqli::stmt_init",
                                                  "curl_multi_remove_handle"}));
  EXPECT_EQ(with_routine, 121);
  EXPECT_EQ(dispatch.at("mysqli_stmt_prepare")->routine, TARVEK_EXEC_mysqli_prepare);
  EXPECT_EQ(dispatch.at("curl_multi_remove_handle")->routine, TARVEK_EXEC_none);
}

}  // namespace
