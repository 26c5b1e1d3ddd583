/*
 * Gives each logging hook an empty body, so calls are accepted and their values dropped. The
 * f-forms still pay for Sprintf, which runs before the hook is called.
 */
#include "common/logger/logger.h"

namespace tarvek::logger {

void EmptyLogger::SetLevel(int64_t) {}
void EmptyLogger::DoDebug(Values) {}
void EmptyLogger::DoDebugf(std::string_view) {}
void EmptyLogger::DoError(Values) {}
void EmptyLogger::DoErrorf(std::string_view) {}
void EmptyLogger::DoInfo(Values) {}
void EmptyLogger::DoInfof(std::string_view) {}
void EmptyLogger::DoInfoln(Values) {}
void EmptyLogger::DoPrintf(std::string_view, std::string_view) {}
void EmptyLogger::DoPrintln(std::string_view, Values) {}
void EmptyLogger::DoWarn(Values) {}
void EmptyLogger::DoWarnf(std::string_view) {}

}  // namespace tarvek::logger
