// The OTLP receiver is built as a module of its own (kOtlpModuleFile, installed beside the agent
// program), so that the agent maps gRPC and protobuf only when the OTLP mode runs. The module
// exports one C function, kNewOtlpReceiverSymbol, of type NewOtlpReceiverFn: it makes the
// receiver as a Part from the collaborators in OtlpReceiverArgs, which the caller owns and which
// outlive the part. The caller owns the part it returns.
//
// The module is built with the agent beside it: it links gRPC and protobuf itself and takes the
// agent's own functions from the program, which exports exactly those the module uses (the build
// checks that the program has them all).
#pragma once

#include <memory>
#include <string>

#include "agent/boot/agent.h"
#include "agent/config/config.h"
#include "agent/config/store.h"
#include "common/base/result.h"

namespace tarvek::agent::logsink::zip {
class ZipSendProxyThread;
}  // namespace tarvek::agent::logsink::zip
namespace tarvek::agent::secure {
class SecurityMaster;
}  // namespace tarvek::agent::secure

namespace tarvek::agent::boot {

struct OtlpReceiverArgs {
  const config::Config* config = nullptr;  // the server's options, read during the call only
  config::ConfigStore* store = nullptr;    // read at every request; the observer registers here
  secure::SecurityMaster* master = nullptr;
  trace::TraceRoad* road = nullptr;
  // The log packs' zip batcher, which the caller starts before the part and stops after it.
  std::shared_ptr<logsink::zip::ZipSendProxyThread> log_batcher;
};

extern "C" {
using NewOtlpReceiverFn = Part*(const OtlpReceiverArgs* args);
}
inline constexpr char kNewOtlpReceiverSymbol[] = "TarvekNewOtlpReceiver";
inline constexpr char kOtlpModuleFile[] = "tarvek_otlp.so";

// The receiver maker of the module at `path`, or why it cannot be had (the loader's error
// text). The module stays loaded for the life of the process: gRPC's threads and its static
// state do not survive an unload.
Result<NewOtlpReceiverFn*> LoadOtlpModule(const std::string& path);

// The path of kOtlpModuleFile beside the running program (the folder of /proc/self/exe); empty
// when the program's path cannot be read.
std::string OtlpModulePath();

}  // namespace tarvek::agent::boot
