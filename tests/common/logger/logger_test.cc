/*
 * Checks that the Logger front methods accept mixed arguments and pass them to the right virtual
 * hook. Plain forms hand over the list of values, the f forms a finished text, and Printf and
 * Println a code as well. EmptyLogger is run just to show that the calls work, while
 * RecordingLogger writes each hook call down as a line to compare.
 */
#include "common/logger/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvek::logger {
namespace {

TEST(LoggerTest, EmptyLoggerAcceptsEveryOperation) {
  // Held by the base type, as the argument-taking forms belong to Logger. The test has no
  // expectations: it passes when the mixed arguments compile and nothing throws.
  std::unique_ptr<Logger> log = std::make_unique<EmptyLogger>();
  log->Debug("a", 1);
  log->Debugf("%d", 1);
  log->Error("a", 1.5);
  log->Errorf("%s", "x");
  log->Info();
  log->Infof("plain");
  log->Infoln(true, nullptr);
  log->Printf("KX211-08", "%d-%d", 1, 2);
  log->Println("KX211-08", "a", 'b');
  log->SetLevel(-3);
  log->Warn(int64_t{7});
  log->Warnf("%v", "w");
}

// Notes what reaches the hooks: the values' plain texts and kinds, or the finished text.
class RecordingLogger final : public Logger {
 public:
  std::vector<std::string> lines;
  int64_t level = 0;

  void SetLevel(int64_t l) override { level = l; }
  void DoDebug(Values v) override { Note("debug", "", v); }
  // Formatting is over by the time an f hook runs, so an override cannot see the single arguments.
  void DoDebugf(std::string_view t) override { Note("debugf", "", t); }
  void DoError(Values v) override { Note("error", "", v); }
  void DoErrorf(std::string_view t) override { Note("errorf", "", t); }
  void DoInfo(Values v) override { Note("info", "", v); }
  void DoInfof(std::string_view t) override { Note("infof", "", t); }
  void DoInfoln(Values v) override { Note("infoln", "", v); }
  void DoPrintf(std::string_view c, std::string_view t) override { Note("printf", c, t); }
  void DoPrintln(std::string_view c, Values v) override { Note("println", c, v); }
  void DoWarn(Values v) override { Note("warn", "", v); }
  void DoWarnf(std::string_view t) override { Note("warnf", "", t); }

 private:
  // Copies the views into an owned string, because they may not outlive the hook call.
  void Note(std::string_view op, std::string_view code, std::string_view text) {
    lines.push_back(std::string(op) + "|" + std::string(code) + "|" + std::string(text));
  }
  void Note(std::string_view op, std::string_view code, Values values) {
    std::string text;
    for (const FmtArg& v : values) {
      // Each value is formatted by itself and closed with ";", so Debug("a", 1) becomes "t:a;o:1;"
      // and an empty list gives an empty text.
      text += v.kind() == FmtArg::Kind::kText ? "t:" : "o:";
      text += SprintfArgs("%v", std::span<const FmtArg>(&v, 1)) + ";";
    }
    Note(op, code, text);
  }
};

TEST(LoggerTest, FormsReachTheirHooks) {
  RecordingLogger rec;
  Logger& log = rec;
  log.Debug("a", 1);
  log.Debugf("n=%d", 5);
  log.Error("e");
  log.Errorf("%s!", "bad");
  log.Info(2.5);
  log.Infof("%q", "q");
  log.Infoln("x", "y");
  log.Printf("KX211-08", "%d/%d", 1, 2);
  log.Println("KX100", "v", true);
  log.Warn();
  log.Warnf("%05d", 42);
  log.SetLevel(4);
  // Infoln and Println show no added spaces or line ends, since joining the values is left to the
  // hook.
  const std::vector<std::string> want = {
      "debug||t:a;o:1;",  "debugf||n=5",         "error||t:e;",
      "errorf||bad!",     "info||o:2.5;",        "infof||\"q\"",
      "infoln||t:x;t:y;", "printf|KX211-08|1/2", "println|KX100|t:v;o:true;",
      "warn||",           "warnf||00042",
  };
  EXPECT_EQ(rec.lines, want);
  EXPECT_EQ(rec.level, 4);
}

}  // namespace
}  // namespace tarvek::logger
