// UdpPack: the operations of every datagram packet kind of the language side.
//
// A datagram is a run of packets, each a type byte, a 32-bit version, a 32-bit length and a body.
// The intake hands the type, version and body of one packet to the factory (udp_pack_factory.h),
// which reads it into a pooled object of the kind that the type names. The version selects the
// body layout: Read reads and Write writes the layout of the version in GetVersion, so the
// version must be set before either runs.
//
// A packet object belongs to one task at a time, from CreatePack to ClosePack; its operations
// take no locks. Texts are copied out of the datagram, so an object may outlive its datagram.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/io/data_input_x.h"
#include "common/io/data_output_x.h"
#include "contract/packet_type.h"

namespace tarvek::pack::udp {

// Type numbers of the packet header (contract/packet_type.h).
using contract::kTypeActiveStack;
using contract::kTypeActiveStack1;
using contract::kTypeActiveStats;
using contract::kTypeConfig;
using contract::kTypeDbConPool;
using contract::kTypeRelay;
using contract::kTypeTxDbc;
using contract::kTypeTxEnd;
using contract::kTypeTxError;
using contract::kTypeTxHttpc;
using contract::kTypeTxMessage;
using contract::kTypeTxMethod;
using contract::kTypeTxParam;
using contract::kTypeTxResultSet;
using contract::kTypeTxSecureMessage;
using contract::kTypeTxSql;
using contract::kTypeTxSqlParam;
using contract::kTypeTxStart;
using contract::kTypeTxStartEnd;
using contract::kTypeTxWebSocket;

class UdpPack {
 public:
  virtual ~UdpPack() = default;

  // Back to the cleared state: prefix defaults, every body field zero, empty or none.
  virtual void Clear() = 0;
  virtual uint8_t GetPackType() const = 0;
  virtual int32_t GetVersion() const = 0;
  virtual bool IsFlush() const = 0;
  // Derives the fields that the intake uses from what Read filled; never fails except where a
  // kind says so.
  virtual void Process() = 0;
  // Reads the body of the version in GetVersion. A body that ends before a field raises a
  // tarvek::Fault; bytes after the last field of the version are left unread.
  virtual void Read(io::DataInputX& in) = 0;
  virtual void SetFlush(bool flush) = 0;
  virtual void SetVersion(int32_t version) = 0;
  // Writes the body of the version in GetVersion: the inverse of Read.
  virtual void Write(io::DataOutputX& out) const = 0;
  // A one-line diagnostic text.
  virtual std::string ToString() const = 0;
};

using UdpPackPtr = std::unique_ptr<UdpPack>;

}  // namespace tarvek::pack::udp
