// The request runner: loads one PHP module into the stand-in engine, starts it with a
// configuration, runs scripted requests on any number of threads with the fake clock, and
// collects what the engine captured (log lines, warnings, information rows, leak reports).
//
// Use, in-process (tests) or through tvkhost:
//   Host host(&my_module_entry, {&tarvek_sys_gettimeofday, &tarvek_sys_clock_gettime,
//                                &tarvek_sys_getrusage});   // or Host::Open("tarvek.so")
//   host.SetIni("tarvek.enabled", "1");                     // before Startup
//   host.Startup();                                         // attaches this thread, module start
//   RequestResult r = host.Run(ParseScript(text, "name"));  // one request on this thread
//   std::thread([&] { HostThread t(host); host.Run(script); }).join();   // other threads
//   host.Shutdown();                                        // module shutdown, detaches this
//   thread
// One Host at a time per process: it owns the engine's output hook, and it points the module's
// time seam at the fake clock (fake_clock.h) until it is destroyed. Destroying a Host shuts the
// module down when that was not done and unregisters it, so a later Host may load it again;
// every HostThread must be gone by then. A module loaded from a file stays loaded.
//
// Requests: each Run is one request of one script on the calling (attached) thread, numbered
// per thread from 1. The script's arrays become _SERVER, _GET, _POST, _COOKIE and _FILES
// (object keys that read as decimal integers become integer keys, as the engine stores request
// variables), _REQUEST holds _GET then _POST, _ENV is empty; argv becomes argc/argv; the
// response code starts at 200. The operations run in order; the first that fails (a call to a
// function that does not exist, a failed request start) ends the operations of that request,
// which is still shut down. A fatal error (zend_error with a fatal kind, an exception nobody
// caught) ends them too: the request is shut down and marked `bailed_out`. Compiles of
// include/require/eval take their time on the fake clock. Variables kept by "as" are handed back as
// JSON and released before the request ends, so they never show as leaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "engine/runtime.h"
#include "fake_clock.h"
#include "ini_file.h"
#include "php.h"
#include "script.h"

namespace tarvek::host {

// One captured record and the request of its thread that made it (0: outside any request).
struct Record {
  engine::OutputRecord out;
  int64_t request = 0;
};

// The record as one JSON line (no newline), or "" for records that print nothing (table
// start/end, a leak report of zero blocks):
//   {"log": "...", "thread": n}                 an error-log line
//   {"error": "...", "level": E, "thread": n}  a warning or notice of the engine
//   {"output": "...", "thread": n}              written output
//   {"info_header": ["..", ..]} / {"info": ["..", ..]}    information-table rows
//   {"leak": {"request": n, "thread": t, "blocks": b, "bytes": B, "bailed_out": false,
//             "leaked": [{"size": s, "text": ".."}, ..]}}   the blocks oldest first, each with
//             its leading text (up to the first NUL, at most 64 bytes); bailed_out when a fatal
//             error ended the request's script
//   {"cookie": {"name": "..", "value": "..", "expires": s, "path": "..", "domain": "..",
//               "secure": false, "httponly": false}, "thread": n}    a cookie the request set
// Bytes that are not UTF-8 are replaced by U+FFFD.
std::string ToJsonLine(const Record& record);

struct IniSetOutcome {
  std::string key;
  std::string value;
  bool ok = false;
};

struct RequestResult {
  int thread = -1;      // engine thread number
  int64_t request = 0;  // the thread's request number, from 1
  std::string error;    // empty when every operation ran
  std::vector<IniSetOutcome> ini_sets;
  Json vars = Json::object();  // kept variables: arrays with keys 0..n-1 as JSON arrays, other
                               // arrays as objects, resources and objects as their type name
  std::vector<engine::OutputRecord> output;  // what this request's thread captured from
                                             // request start to the leak report
  size_t leaked_blocks = 0;
  size_t leaked_bytes = 0;
  std::vector<engine::SetCookie> cookies;  // set in the response, in order
  // A fatal error (an uncaught exception among them) ended the operations; the request still
  // ended normally. Not an error of the run: `ok()` stays true.
  bool bailed_out = false;
  std::string fatal_error;                  // its text
  std::vector<engine::LeakedBlock> leaked;  // the leak report's blocks

  bool ok() const { return error.empty(); }
  std::vector<std::string> Logs() const;  // the texts of the log lines in `output`
};

class Host {
 public:
  // Validates and registers an entry already in memory; points `seam` (any member may be null)
  // at the fake clock. Throws HostError when the entry is refused.
  explicit Host(zend_module_entry* module, const TimeSeam& seam = {});
  // Loads a shared object: dlopen, get_module, the entry's checks (API number, thread safety,
  // build id) and the three time-seam pointers found by name. Throws HostError naming the file
  // and what is wrong.
  static std::unique_ptr<Host> Open(const std::string& path);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  zend_module_entry* module() const { return module_; }

  // The configuration (setting name -> value text), read by module start.
  void SetIni(const std::string& key, const std::string& value);
  void SetIni(const IniSettings& settings);
  // Every record, as it is made, on the thread that made it; set before Startup. With a sink
  // the Host keeps no list of its own unless `keep` is true.
  void SetSink(std::function<void(const Record&)> sink, bool keep = false);

  // Attaches the calling thread (unless it is attached) and starts the module. Throws HostError
  // when module start fails.
  void Startup();
  // Module shutdown on the calling thread, then the thread that Startup attached is detached.
  void Shutdown();

  // One request of `script` on the calling thread (the Startup thread or a HostThread).
  RequestResult Run(const Script& script);
  // The module's information table on the calling thread: the header and row records.
  std::vector<engine::OutputRecord> Info();

  // Records kept so far, oldest first, and forgets them.
  std::vector<Record> TakeOutput();

 private:
  friend class HostThread;
  void OnRecord(const engine::OutputRecord& record);

  zend_module_entry* module_;
  std::unique_ptr<FakeClockInstall> clock_;
  std::vector<std::pair<std::string, std::string>> ini_;
  bool started_ = false;
  bool attached_by_startup_ = false;

  Mutex mu_;
  std::function<void(const Record&)> sink_ GUARDED_BY(mu_);
  bool keep_ GUARDED_BY(mu_) = true;
  std::vector<Record> records_ GUARDED_BY(mu_);
};

// Makes the calling thread an engine thread for its lifetime (attach on construction, detach
// on destruction); its fake clock starts again at the shared start.
class HostThread {
 public:
  explicit HostThread(Host& host);
  ~HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;
  int number() const { return number_; }

 private:
  int number_;
};

}  // namespace tarvek::host
