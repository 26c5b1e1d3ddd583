// The meter records of the counter pack: calls from one caller or to one host (TxMeter and its
// SQL and outbound-HTTP forms), and the TCP-state and web-socket figures.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tarvek::pack {

struct TxMeter {
  // "[time= <t> , count= <c> , error= <e> , actx= <a> ]\n"
  std::string ToString() const;
  nlohmann::ordered_json ToJson() const;

  int64_t Time = 0;           // summed elapsed time of the calls, ms
  int32_t Count = 0;          // calls
  int32_t Error = 0;          // calls that ended with an error
  int32_t Actx = 0;           // calls still active when the pack was filled
  std::vector<int16_t> Acts;  // never written
};

struct HttpcMeter : TxMeter {
  // "HttpcMeter " + the TxMeter text + "\n"
  std::string ToString() const;
};

struct SqlMeter : TxMeter {
  // "SqlMeter [fetch_count= <n> , fetch_time= <t> ] " + the TxMeter text + "\n"
  std::string ToString() const;
  nlohmann::ordered_json ToJson() const;

  int64_t FetchCount = 0;  // fetched rows
  int64_t FetchTime = 0;   // summed fetch time
};

// TCP connections by state.
struct NETSTAT {
  int32_t Est = 0;
  int32_t FinW = 0;
  int32_t TimW = 0;
  int32_t CloW = 0;
};

// Web-socket connections and their bytes in and out.
struct WEBSOCKET {
  int32_t Count = 0;
  int64_t In = 0;
  int64_t Out = 0;
};

}  // namespace tarvek::pack
