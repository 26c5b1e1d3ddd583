// Logger: the logging interface through which library components (the TCP relay, the telemetry
// receiver) write their lines, and EmptyLogger, which writes nothing.
//
// Callers use the named operations. "Values" are any number of arguments of the kinds that
// tarvek::Sprintf takes; the f-forms format their arguments with tarvek::Sprintf first. A
// message code is a text such as "KX211-08". Implementations override the Do* hooks: the values
// forms receive the arguments themselves (borrowed for the call), so that an implementation can
// lay them out as it likes; the f-forms receive the finished text. Implementations must be safe
// to call from any task.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/base/format.h"

namespace tarvek::logger {

class Logger {
 public:
  using Values = std::span<const FmtArg>;

  virtual ~Logger() = default;

  template <typename... Args>
  void Debug(const Args&... values) {
    const FmtArg list[] = {FmtArg(values)..., FmtArg()};
    DoDebug(Values(list, sizeof...(Args)));
  }
  template <typename... Args>
  void Debugf(std::string_view format, const Args&... values) {
    DoDebugf(Sprintf(format, values...));
  }
  template <typename... Args>
  void Error(const Args&... values) {
    const FmtArg list[] = {FmtArg(values)..., FmtArg()};
    DoError(Values(list, sizeof...(Args)));
  }
  template <typename... Args>
  void Errorf(std::string_view format, const Args&... values) {
    DoErrorf(Sprintf(format, values...));
  }
  template <typename... Args>
  void Info(const Args&... values) {
    const FmtArg list[] = {FmtArg(values)..., FmtArg()};
    DoInfo(Values(list, sizeof...(Args)));
  }
  template <typename... Args>
  void Infof(std::string_view format, const Args&... values) {
    DoInfof(Sprintf(format, values...));
  }
  template <typename... Args>
  void Infoln(const Args&... values) {
    const FmtArg list[] = {FmtArg(values)..., FmtArg()};
    DoInfoln(Values(list, sizeof...(Args)));
  }
  template <typename... Args>
  void Printf(std::string_view code, std::string_view format, const Args&... values) {
    DoPrintf(code, Sprintf(format, values...));
  }
  template <typename... Args>
  void Println(std::string_view code, const Args&... values) {
    const FmtArg list[] = {FmtArg(values)..., FmtArg()};
    DoPrintln(code, Values(list, sizeof...(Args)));
  }
  virtual void SetLevel(int64_t level) = 0;
  template <typename... Args>
  void Warn(const Args&... values) {
    const FmtArg list[] = {FmtArg(values)..., FmtArg()};
    DoWarn(Values(list, sizeof...(Args)));
  }
  template <typename... Args>
  void Warnf(std::string_view format, const Args&... values) {
    DoWarnf(Sprintf(format, values...));
  }

  virtual void DoDebug(Values values) = 0;
  virtual void DoDebugf(std::string_view text) = 0;
  virtual void DoError(Values values) = 0;
  virtual void DoErrorf(std::string_view text) = 0;
  virtual void DoInfo(Values values) = 0;
  virtual void DoInfof(std::string_view text) = 0;
  virtual void DoInfoln(Values values) = 0;
  virtual void DoPrintf(std::string_view code, std::string_view text) = 0;
  virtual void DoPrintln(std::string_view code, Values values) = 0;
  virtual void DoWarn(Values values) = 0;
  virtual void DoWarnf(std::string_view text) = 0;
};

// Does nothing; the logger of components that were given none.
class EmptyLogger final : public Logger {
 public:
  void SetLevel(int64_t level) override;
  void DoDebug(Values values) override;
  void DoDebugf(std::string_view text) override;
  void DoError(Values values) override;
  void DoErrorf(std::string_view text) override;
  void DoInfo(Values values) override;
  void DoInfof(std::string_view text) override;
  void DoInfoln(Values values) override;
  void DoPrintf(std::string_view code, std::string_view text) override;
  void DoPrintln(std::string_view code, Values values) override;
  void DoWarn(Values values) override;
  void DoWarnf(std::string_view text) override;
};

}  // namespace tarvek::logger
