// Cpu: one CPU reading of a host, in two kinds. CpuLinux holds User, System, Idle, Nice, Irq,
// Softirq, Steal, Iowait (percent of CPU time) and Load1, Load5, Load15 (load averages);
// CpuWindow holds User, System, Idle and ProcessorQueueLength.
//
// Byte form of both: the fields in order, each a 32-bit IEEE float (big-endian), joined into one
// buffer written as a blob; CpuLinux is a 44-byte blob, CpuWindow a 16-byte one. A blob shorter
// than the fields fails the read and leaves the record as it was; bytes after the fields are
// ignored.
#pragma once

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"

namespace tarvek::pack {

class Cpu {
 public:
  virtual ~Cpu() = default;
  virtual void Read(io::DataInputX& in) = 0;
  virtual void Write(io::DataOutputX& out) const = 0;
};

class CpuLinux final : public Cpu {
 public:
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;

  float User = 0;
  float System = 0;
  float Idle = 0;
  float Nice = 0;
  float Irq = 0;
  float Softirq = 0;
  float Steal = 0;
  float Iowait = 0;
  float Load1 = 0;
  float Load5 = 0;
  float Load15 = 0;
};

class CpuWindow final : public Cpu {
 public:
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;

  float User = 0;
  float System = 0;
  float Idle = 0;
  float ProcessorQueueLength = 0;
};

}  // namespace tarvek::pack
