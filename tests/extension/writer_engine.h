// WriterEngine: the engine a writer test runs on. Attach makes the calling thread an engine thread
// whose extension globals (`tarvek_globals_ptr()`) are a zeroed record of the writer tests' own
// resource id, so the tests drive the writer without starting the module; Detach ends it (request
// memory still live is freed). Texts are copied into request memory as the request record owns
// them. Log lines are the calling thread's php_log_err lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime.h"
#include "php.h"
#include "php_tarvek.h"

namespace tarvek::writer_testing {

class WriterEngine {
 public:
  // Points `tarvek_globals_id` at the writer tests' resource (allocated once) and returns the id
  // it held, for RestoreGlobals once the test is over (a registered module keeps its own). Call
  // on one thread before the threads that use it attach.
  static int UseWriterGlobals() {
    static const ts_rsrc_id id = [] {
      ts_rsrc_id allocated = 0;
      ts_allocate_id(&allocated, sizeof(zend_tarvek_globals), nullptr, nullptr);
      return allocated;
    }();
    const int previous = tarvek_globals_id;
    tarvek_globals_id = id;
    return previous;
  }
  static void RestoreGlobals(int previous) { tarvek_globals_id = previous; }

  void Attach() {
    engine::ThreadAttach();
    attached_ = true;
  }
  // The texts a test leaves in request memory are freed here; their leak report and the test's
  // other records are dropped so that they do not reach a later test's reading of the output.
  void Detach() {
    if (!attached_) return;
    engine::ThreadDetach();
    engine::TakeOutput();
    attached_ = false;
  }
  ~WriterEngine() { Detach(); }

  char* Dup(std::string_view text) {
    return estrndup(text.data(), static_cast<zend_uint>(text.size()));
  }

  // The calling thread's error-log lines made since the last call.
  std::vector<std::string> TakeLogLines() {
    const int me = engine::CurrentThreadNumber();
    std::vector<std::string> lines;
    for (const engine::OutputRecord& r : engine::TakeOutput()) {
      if (r.kind == engine::OutputKind::kLog && r.thread == me) lines.push_back(r.text);
    }
    return lines;
  }

 private:
  bool attached_ = false;
};

}  // namespace tarvek::writer_testing
