// Captured output: log lines, warnings, written text, information-table records and leak
// reports, kept in one process-wide list in the order they were made and passed to the hook.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/base/mutex.h"
#include "common/base/no_destructor.h"
#include "engine_internal.h"
#include "php.h"
#include "php_info.h"

namespace tarvek::engine {

void ReportError(int type, const char* file, uint line, const char* format, va_list ap)
    __attribute__((format(printf, 4, 0)));

namespace {

struct OutputSink {
  Mutex mu;
  std::vector<OutputRecord> records GUARDED_BY(mu);
  std::function<void(const OutputRecord&)> hook GUARDED_BY(mu);
  bool keep GUARDED_BY(mu) = true;
};

OutputSink& Sink() {
  static NoDestructor<OutputSink> sink;
  return *sink;
}

std::string VFormat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, ap);
  return out;
}

OutputRecord MakeRecord(OutputKind kind) {
  OutputRecord r;
  r.kind = kind;
  auto* t = internal::CurrentOrNull();
  r.thread = t == nullptr ? -1 : t->number;
  return r;
}

void EmitCells(OutputKind kind, int num_cols, va_list ap) {
  OutputRecord r = MakeRecord(kind);
  for (int i = 0; i < num_cols; i++) {
    const char* cell = va_arg(ap, const char*);
    r.cells.emplace_back(cell == nullptr ? "" : cell);
  }
  internal::Emit(std::move(r));
}

}  // namespace

std::vector<OutputRecord> TakeOutput() {
  OutputSink& sink = Sink();
  MutexLock lock(sink.mu);
  std::vector<OutputRecord> out;
  out.swap(sink.records);
  return out;
}

void SetOutputHook(std::function<void(const OutputRecord&)> hook, bool keep) {
  OutputSink& sink = Sink();
  MutexLock lock(sink.mu);
  sink.hook = std::move(hook);
  sink.keep = keep || !sink.hook;
}

namespace internal {

void Emit(OutputRecord record) {
  OutputSink& sink = Sink();
  MutexLock lock(sink.mu);
  if (sink.hook) sink.hook(record);
  if (sink.keep) sink.records.push_back(std::move(record));
}

void Fatal(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string message = VFormat(format, ap);
  va_end(ap);
  std::fprintf(stderr, "engine: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void FatalErrorAt(int type, const char* file, uint line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ReportError(type, file, line, format, ap);
  va_end(ap);
  std::abort();  // not reached: a fatal kind always unwinds
}

}  // namespace internal

// The kinds that end the script, as the engine's error handling switches on them (a combination
// such as E_ERROR | E_WARNING is none of them).
bool IsFatalError(int type) {
  switch (type) {
    case E_ERROR:
    case E_CORE_ERROR:
    case E_COMPILE_ERROR:
    case E_USER_ERROR:
    case E_PARSE:
    case E_RECOVERABLE_ERROR:
      return true;
    default:
      return false;
  }
}

// Every error goes through the replaceable callback; a fatal kind then unwinds the running
// script to the code that runs the request.
void ReportError(int type, const char* file, uint line, const char* format, va_list ap) {
  std::string message;
  bool fatal = IsFatalError(type);
  if (fatal) {
    va_list copy;
    va_copy(copy, ap);
    message = VFormat(format, copy);
    va_end(copy);
  }
  zend_error_cb(type, file, line, format, ap);
  if (!fatal) return;
  if (auto* t = internal::CurrentOrNull(); t != nullptr) t->bailed_out = true;
  throw Bailout{type, std::move(message)};
}

}  // namespace tarvek::engine

using tarvek::engine::OutputKind;
using tarvek::engine::OutputRecord;

extern "C" {

// The engine's own error handler: one warning record per error; the file and line are not kept.
static void tvk_record_error(int type, const char* error_filename, const uint error_lineno,
                             const char* format, va_list args) {
  (void)error_filename;
  (void)error_lineno;
  OutputRecord r = tarvek::engine::MakeRecord(OutputKind::kError);
  r.level = type;
  r.text = tarvek::engine::VFormat(format, args);
  tarvek::engine::internal::Emit(std::move(r));
}

void (*zend_error_cb)(int type, const char* error_filename, const uint error_lineno,
                      const char* format, va_list args) = tvk_record_error;

void zend_error(int type, const char* format, ...) {
  const char* filename = nullptr;
  uint lineno = 0;
  auto* t = tarvek::engine::internal::CurrentOrNull();
  // The user code running now: the innermost frame that runs code (a native function called
  // back by another native one has none of its own).
  if (t != nullptr && t->eg.current_execute_data != nullptr) {
    filename = tarvek::engine::internal::ExecutedFile(t, &lineno);
  }
  va_list ap;
  va_start(ap, format);
  tarvek::engine::ReportError(type, filename, lineno, format, ap);
  va_end(ap);
}

void php_log_err(const char* log_message) {
  std::string_view rest = log_message == nullptr ? std::string_view() : log_message;
  // One record per line; a final line break ends the last line rather than opening another.
  do {
    size_t eol = rest.find('\n');
    OutputRecord r = tarvek::engine::MakeRecord(OutputKind::kLog);
    r.text = std::string(rest.substr(0, eol));
    tarvek::engine::internal::Emit(std::move(r));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  } while (!rest.empty());
}

int zend_write(const char* str, uint str_length) {
  auto* t = tarvek::engine::internal::CurrentOrNull();
  if (t != nullptr && t->capture != nullptr) {
    t->capture->append(str, str_length);
    return static_cast<int>(str_length);
  }
  OutputRecord r = tarvek::engine::MakeRecord(OutputKind::kWrite);
  r.text.assign(str, str_length);
  tarvek::engine::internal::Emit(std::move(r));
  return static_cast<int>(str_length);
}

int php_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = tarvek::engine::VFormat(format, ap);
  va_end(ap);
  return zend_write(text.data(), static_cast<uint>(text.size()));
}

void php_info_print_table_start(void) {
  tarvek::engine::internal::Emit(tarvek::engine::MakeRecord(OutputKind::kInfoStart));
}

void php_info_print_table_end(void) {
  tarvek::engine::internal::Emit(tarvek::engine::MakeRecord(OutputKind::kInfoEnd));
}

void php_info_print_table_header(int num_cols, ...) {
  va_list ap;
  va_start(ap, num_cols);
  tarvek::engine::EmitCells(OutputKind::kInfoHeader, num_cols, ap);
  va_end(ap);
}

void php_info_print_table_row(int num_cols, ...) {
  va_list ap;
  va_start(ap, num_cols);
  tarvek::engine::EmitCells(OutputKind::kInfoRow, num_cols, ap);
  va_end(ap);
}

void php_info_print_table_colspan_header(int num_cols, const char* header) {
  (void)num_cols;
  OutputRecord r = tarvek::engine::MakeRecord(OutputKind::kInfoHeader);
  r.cells.emplace_back(header == nullptr ? "" : header);
  tarvek::engine::internal::Emit(std::move(r));
}

}  // extern "C"
