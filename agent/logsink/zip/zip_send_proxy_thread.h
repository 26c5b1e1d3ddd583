// ZipSendProxyThread: the log-pack zip batcher (being built; this placeholder drops every pack).
#pragma once

#include "common/lang/pack/pack.h"

namespace tarvek::agent::logsink::zip {

class ZipSendProxyThread {
 public:
  void Add(pack::PackPtr pack) { (void)pack; }
};

ZipSendProxyThread& GetInstance();

}  // namespace tarvek::agent::logsink::zip
