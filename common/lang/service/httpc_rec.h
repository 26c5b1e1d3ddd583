// HttpcRec: the statistics of one outbound URL, host and port over one period, carried by
// StatHttpcPack.
//
// Body: Url (4), Host (4), Port (4), CountTotal, CountError, form marker -1 (01 FF), TimeSum,
// TimeStd, TimeMin, TimeMax, Service (decimal each).
// The reader takes the marker's low 32 bits as signed: below 0 Service follows; 0 or more is the
// older form, which ends after TimeMax with Service 0. The writer always writes -1.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "common/lang/ref/i2.h"
#include "common/lang/ref/i3.h"

namespace tarvek::service {

struct HttpcRec {
  HttpcRec& SetUrlHostPort(int32_t url, int32_t host, int32_t port) {
    Url = url;
    Host = host;
    Port = port;
    return *this;
  }
  // (Host, Port)
  std::shared_ptr<ref::I2> KeyHostPort() const { return ref::NewI2(Host, Port); }
  // (Url, Host, Port)
  std::shared_ptr<ref::I3> KeyFull() const { return ref::NewI3(Url, Host, Port); }
  double GetDeviation() const;
  // Counts and sums added; TimeMax the larger, TimeMin the smaller; Service taken from other only
  // while this one's is 0; the key fields stay.
  void Merge(const HttpcRec& other);
  void Write(io::DataOutputX& out) const;
  HttpcRec& Read(io::DataInputX& in);
  // "HttpRec [url=..., ...]"
  std::string ToString() const;
  nlohmann::ordered_json ToJson() const;

  int32_t Url = 0;
  int32_t Host = 0;
  int32_t Port = 0;
  int32_t CountTotal = 0;
  int32_t CountError = 0;
  int64_t TimeSum = 0;
  int64_t TimeStd = 0;
  int32_t TimeMin = 0;  // the tables start it at 2147483647
  int32_t TimeMax = 0;
  int32_t Service = 0;
};

}  // namespace tarvek::service
