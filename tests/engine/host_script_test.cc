// The host's input readers: the ini file and the request script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_module.h"
#include "host_error.h"
#include "ini_file.h"
#include "script.h"

namespace tarvek::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Covers blank and comment lines, spaces around keys and values, a CRLF ending, both kinds of
// quotes, an empty value and a repeated key.
TEST(HostIniFile, ReadsKeysValuesCommentsAndQuotes) {
  IniSettings settings = ParseIniText(
      "; a comment\n"
      "\n"
      "tarvek.enabled = 1\n"
      "  tarvek.net_udp_host=127.0.0.1   ; trailing comment\r\n"
      "tarvek.ext.ignore_uris = \"/a;/b, /c\"\n"
      "tarvek.okind = 'kind name' ; comment\n"
      "tarvek.empty =\n"
      "tarvek.enabled = Off\n",
      "t.ini");
  // A repeated key keeps its first position but takes the last value, so tarvek.enabled stays in
  // front and reads Off. The semicolon inside the double quotes is part of the value, while the
  // one after the bare address starts a comment; the carriage return is dropped with it.
  EXPECT_THAT(settings,
              ElementsAre(Pair("tarvek.enabled", "Off"), Pair("tarvek.net_udp_host", "127.0.0.1"),
                          Pair("tarvek.ext.ignore_uris", "/a;/b, /c"),
                          Pair("tarvek.okind", "kind name"), Pair("tarvek.empty", "")));
}

// The message must lead with the file name and the line number counted from 1, so that a user can
// find the mistake.
TEST(HostIniFile, RefusesMalformedLinesNamingThem) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"a = 1\n[section]\n", "t.ini:2: expected `key = value`"},
      {" = 1\n", "t.ini:1: empty key"},
      {"a = \"open\n", "t.ini:1: unclosed quote"},
      {"a = \"x\" y\n", "t.ini:1: text after the closing quote"},
  };
  for (const Case& c : cases) {
    // Caught by hand, since EXPECT_THROW would check the type but not the text.
    try {
      ParseIniText(c.text, "t.ini");
      // Reached only if nothing was thrown. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const HostError& e) {
      // The whole message is compared, unlike in the script test below, which accepts a part of
      // it.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A file that cannot be opened is an error too, not an empty set of settings.
  EXPECT_THROW(ReadIniFile("/nonexistent/host.ini"), HostError);
}

// Parses one script with many kinds of operation, then plays it against a recorder in place of a
// real request. This checks what the parser hands over without starting an engine.
TEST(HostScript, ReadsRequestDataAndOperationsInOrder) {
  Script script = ParseScript(R"({
      "server": {"REQUEST_URI": "/x", "HTTP_HOST": "h", "A": 1},
      "get": {"q": "1"}, "post": {}, "cookie": {"PHPSESSID": "s"},
      "files": {"f": {"name": "a.txt", "size": 3}},
      "argv": ["a.php", "x"],
      "ops": [{"call": "f", "args": [1, "s", [1, 2]], "as": "r"},
              {"call": "g", "args": [{"var": "r"}]},
              {"ini_set": "k", "value": 5, "as": "ok"},
              {"response_code": 404},
              {"advance_ms": 1200, "cpu_ms": 7},
              {"include": "b.php", "kind": "require_once", "body": [{"call": "h", "as": "in"}],
               "compile_ms": 2, "as": "inc"},
              {"eval": "1;", "body": [{"return": {"var": "in"}}]},
              {"try": [{"throw": "RuntimeException", "message": "m", "code": 3}],
               "catch": "Exception", "as": "e", "handler": [{"call": "g", "args": [{"var": "e"}]}]},
              {"trigger_error": "t", "level": "E_USER_WARNING"},
              {"trigger_error": "n"},
              {"fail_next": "PDO::query", "properties": {"errno": 1}, "exception": "PDOException",
               "message": "gone", "code": 2006},
              {"fail_next": "f", "fatal": "out of memory"},
              {"new": "PDO", "args": ["sqlite:x"], "as": "db"},
              {"fail_next": "pg_query", "error": {"code": 7, "message": "gone", "state": "08006"}}]})",
                              "s.json");
  std::vector<std::string> server_keys;
  // Collected by iteration to check order: "A" comes last as written, although sorting would put
  // it first.
  for (const auto& [key, value] : script.server.items()) server_keys.push_back(key);
  EXPECT_THAT(server_keys, ElementsAre("REQUEST_URI", "HTTP_HOST", "A"));
  EXPECT_EQ(script.cookie["PHPSESSID"], "s");
  EXPECT_EQ(script.files["f"]["size"], 3);
  EXPECT_THAT(script.argv, ElementsAre("a.php", "x"));
  // Counts top-level operations; those nested in body, try and handler belong to their parents.
  // ASSERT, because the comparison below makes no sense with another number.
  ASSERT_EQ(script.ops.size(), 14u);

  // The operations reach the request in order with their parsed arguments.
  struct Recorder : RequestContext {
    // One text per callback, in the order the callbacks arrive, with nested operations directly
    // after the one that holds them.
    std::vector<std::string> seen;
    void Call(const std::string& fn, const std::vector<Argument>& args,
              const std::string& as) override {
      std::string line = "call " + fn + " ->" + as;
      // A variable is written as $name and a literal as its JSON text, so the string "s" keeps its
      // quotes and cannot be mistaken for a variable.
      for (const Argument& a : args) line += " " + (a.is_var ? "$" + a.var : a.literal.dump());
      seen.push_back(line);
    }
    bool IniSet(const std::string& key, const std::string& value, const std::string& as) override {
      // The value arrives as text even when the script gives a number: 5 is recorded as k=5.
      seen.push_back("ini_set " + key + "=" + value + " ->" + as);
      return true;
    }
    void SetResponseCode(int code) override { seen.push_back("code " + std::to_string(code)); }
    void AdvanceClock(int64_t ms, int64_t cpu) override {
      seen.push_back("advance " + std::to_string(ms) + " " + std::to_string(cpu));
    }
    void DeclareFunction(const std::string& name, const std::vector<std::string>& params,
                         const std::vector<Operation>& body, int64_t duration_ms) override {
      seen.push_back("function " + name + " " + std::to_string(params.size()) + " " +
                     std::to_string(body.size()) + " " + std::to_string(duration_ms));
    }
    void Return(const Argument&) override { seen.push_back("return"); }
    void CallMethod(const std::string& on, const std::string& class_name, const std::string& method,
                    const std::vector<Argument>&, const std::string& as) override {
      seen.push_back("method " + on + class_name + " " + method + " ->" + as);
    }
    void New(const std::string& class_name, const std::vector<Argument>& args,
             const std::string& as) override {
      seen.push_back("new " + class_name + " " + std::to_string(args.size()) + " ->" + as);
    }
    // Expected only for operations with a "line" member. This script has none, so such an entry
    // would make the comparison fail.
    void SetLine(uint32_t line) override { seen.push_back("line " + std::to_string(line)); }
    void Include(int kind, const std::string& target, const std::vector<Operation>& body,
                 int64_t compile_ms, const std::string& as) override {
      // The kind arrives as the engine's number: require_once is 16 and eval is 1. For eval the
      // target is the code text, here "1;".
      seen.push_back("include " + std::to_string(kind) + " " + target + " " +
                     std::to_string(body.size()) + " " + std::to_string(compile_ms) + " ->" + as);
      // A context has to run the body itself; the include operation just hands it over. Without
      // this loop "call h ->in" would be missing.
      for (const Operation& op : body) op.run(*this);
    }
    void Throw(const std::string& class_name, const std::string& message, int64_t code) override {
      seen.push_back("throw " + class_name + " " + message + " " + std::to_string(code));
    }
    // Runs the body and then the handler, whatever happens. Throw only records here, so nothing is
    // really thrown and both lists can be seen in one pass.
    void Try(const std::vector<Operation>& body, const std::string& catch_class,
             const std::string& as, const std::vector<Operation>& handler) override {
      seen.push_back("try " + catch_class + " ->" + as);
      for (const Operation& op : body) op.run(*this);
      for (const Operation& op : handler) op.run(*this);
    }
    void TriggerError(const std::string& message, int level) override {
      // Levels arrive as the engine's numbers: E_USER_WARNING is 512, and a missing level becomes
      // E_USER_NOTICE, 1024.
      seen.push_back("trigger_error " + message + " " + std::to_string(level));
    }
    void FailNext(const std::string& name, const FakeFailure& f) override {
      std::string line = "fail_next " + name;
      for (const auto& [key, value] : f.properties) line += " " + key + "=" + value.dump();
      // Fields that were not given still add their separating space. With no class and no message,
      // "fail_next f" is followed by three spaces, the code 0 and the fatal text; with no fatal
      // text the line ends in a space.
      line += " " + f.throw_class + " " + f.message + " " + std::to_string(f.code) + " " + f.fatal;
      // The native error is optional. Its text follows directly on the space left by the empty
      // fatal field, which gives "0 error 7 gone 08006".
      if (f.error.has_value()) {
        line += "error " + std::to_string(f.error->code) + " " + f.error->message + " " +
                f.error->state;
      }
      seen.push_back(line);
    }
  } recorder;
  // Runs top-level operations only; the recorder's Include and Try go down into the nested ones.
  for (const Operation& op : script.ops) op.run(recorder);
  // An empty "as" leaves a bare arrow, so the call to g without a kept result reads "call g ->
  // $r".
  EXPECT_THAT(
      recorder.seen,
      ElementsAre("call f ->r 1 \"s\" [1,2]", "call g -> $r", "ini_set k=5 ->ok", "code 404",
                  "advance 1200 7", "include 16 b.php 1 2 ->inc", "call h ->in",
                  "include 1 1; 1 0 ->", "return", "try Exception ->e",
                  "throw RuntimeException m 3", "call g -> $e", "trigger_error t 512",
                  "trigger_error n 1024", "fail_next PDO::query errno=1 PDOException gone 2006 ",
                  "fail_next f   0 out of memory", "new PDO 1 ->db",
                  "fail_next pg_query   0 error 7 gone 08006"));
}

// These mistakes are found while parsing, before an operation runs. The message names the place by
// its path, such as ops[0].body[0] for the first operation in the body of the first one.
TEST(HostScript, RefusesBadScriptsWithClearMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Among the less obvious rules: a function body sees its own parameters and not outer names, so
  // "b" is unknown where only "a" is declared. A variable must have been kept by an earlier
  // operation, also when it is the object of call_method. E_WARNING is refused because
  // trigger_error takes user levels only, and message or code need an exception to belong to.
  const Case cases[] = {
      {"{", "s.json: not valid JSON: "},
      {"[]", "s.json: a script must be a JSON object"},
      {R"({"sever": {}})", "s.json: unknown member \"sever\""},
      {R"({"server": []})", "s.json: \"server\" must be an object"},
      {R"({"argv": ["a", 1]})", "s.json: \"argv\" must hold strings only"},
      {R"({"ops": [{"cal": "f"}]})",
       "s.json: ops[0]: unknown operation (expected one of call, ini_set, response_code, "
       "advance_ms, function, return, call_method, call_static, new, include, eval, throw, try, "
       "trigger_error, fail_next)"},
      {R"({"ops": [{"include": "b.php", "kind": "import"}]})",
       "s.json: ops[0]: \"kind\" must be include, include_once, require or require_once"},
      {R"({"ops": [{"include": "b.php", "body": [{"call": 1}]}]})",
       "s.json: ops[0].body[0]: \"call\" must be a string"},
      {R"({"ops": [{"trigger_error": "t", "level": "E_WARNING"}]})",
       "s.json: ops[0]: \"level\" must be E_USER_ERROR"},
      {R"({"ops": [{"try": [], "catch": "Exception"}]})",
       "s.json: ops[0]: \"as\" must be a string"},
      {R"({"ops": [{"try": [], "catch": "Exception", "as": "e"}, {"call": "f", "args": [{"var": "x"}]}]})",
       "s.json: ops[1]: variable \"x\" is used before"},
      {R"({"ops": [{"fail_next": "f", "exception": "E", "fatal": "x"}]})",
       "s.json: ops[0]: holds both \"exception\" and \"fatal\""},
      {R"({"ops": [{"fail_next": "f", "error": 1064}]})",
       "s.json: ops[0]: \"error\" must be an object"},
      {R"({"ops": [{"fail_next": "f", "error": {"code": 1, "text": "t"}}]})",
       "s.json: ops[0]: error: unknown member \"text\""},
      {R"({"ops": [{"new": "PDO", "args": {}}]})", "s.json: ops[0]: \"args\" must be an array"},
      {R"({"ops": [{"fail_next": "f", "message": "m"}]})",
       "s.json: ops[0]: \"message\" and \"code\" belong to an \"exception\""},
      {R"({"ops": [{"function": "f", "params": ["a"], "body": [{"return": {"var": "b"}}]}]})",
       "s.json: ops[0].body[0]: variable \"b\" is used before an operation keeps it"},
      {R"({"ops": [{"call_method": "m", "on": "o"}]})",
       "s.json: ops[0]: variable \"o\" is used before an operation keeps it"},
      {R"({"ops": [{"call": "f", "line": "7"}]})", "s.json: ops[0]: \"line\" must be an integer"},
      {R"({"ops": [{"call": "f", "ini_set": "k"}]})",
       "s.json: ops[0]: holds both \"call\" and \"ini_set\""},
      {R"({"ops": [{"call": "f"}, {"call": "g", "args": [{"var": "r"}]}]})",
       "s.json: ops[1]: variable \"r\" is used before an operation keeps it"},
      {R"({"ops": [{"call": "f", "arg": []}]})", "s.json: ops[0]: unknown member \"arg\""},
      {R"({"ops": [{"call": 3}]})", "s.json: ops[0]: \"call\" must be a string"},
      {R"({"ops": [{"ini_set": "k"}]})",
       "s.json: ops[0]: \"value\" must be a string or an integer"},
      {R"({"ops": [{"advance_ms": -1}]})", "s.json: ops[0]: \"advance_ms\" is out of range"},
      {R"({"ops": [{"response_code": "200"}]})",
       "s.json: ops[0]: \"response_code\" must be an integer"},
  };
  for (const Case& c : cases) {
    try {
      ParseScript(c.text, "s.json");
      // Shows the script that got through, since the cases have no names of their own.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const HostError& e) {
      // A part is enough here: the text for broken JSON goes on with the JSON library's own
      // explanation, and some expected messages are cut short.
      EXPECT_THAT(std::string(e.what()), HasSubstr(c.message)) << c.text;
    }
  }
  // As with the ini file, a script that cannot be read is refused with the same error type.
  EXPECT_THROW(ReadScriptFile("/nonexistent/s.json"), HostError);
}

}  // namespace
}  // namespace tarvek::host
