#include "agent/logsink/zip/zip_send_proxy_thread.h"

#include "common/base/no_destructor.h"

namespace tarvek::agent::logsink::zip {

ZipSendProxyThread& GetInstance() {
  static NoDestructor<ZipSendProxyThread> instance;
  return *instance;
}

}  // namespace tarvek::agent::logsink::zip
