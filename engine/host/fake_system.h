// Fakes of the file, socket and session functions the extension watches, as modules of the
// fake-module table (fake_module.h): "file", "socket" and "session", so a test or a tvkhost run
// can load all of them or leave any out.
//
//   file     fopen            a new "stream" resource                          2 ms
//            fclose           true                                             0 ms
//            file             ["line 1\n", "line 2\n"]                         2 ms
//            file_get_contents  "contents"                                     5 ms
//            file_put_contents  8 (a byte count)                               3 ms
//   socket   fsockopen, pfsockopen  a new "stream" resource                   10 ms
//            socket_create    a new "Socket" resource                          0 ms
//            socket_connect   true                                            10 ms
//   session  session_start    true                                             3 ms
//            session_write_close  true                                         1 ms
// The answers do not depend on the arguments: no file is read or written and no socket opened.
// A failure armed with FailNextFakeCall (or the script's "fail_next") makes the next call return
// false after its duration (fopen, fsockopen and socket_connect failing as they do in PHP).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "fake_module.h"

namespace tarvek::host {

// The three modules in the order above, without those named in `left_out`. Throws HostError for
// a name that is not one of them.
std::vector<FakeModuleSpec> SystemFakes(const std::set<std::string>& left_out = {});

// The module names: "file", "socket", "session".
std::vector<std::string> SystemFakeNames();

}  // namespace tarvek::host
