// gzip compression (RFC 1952) of whole byte arrays.
//
// DoZip writes one gzip member at the default compression level, with no file name and a zero
// time stamp. UnZip reads a whole gzip stream; members written one after another read as one
// stream, and anything after the last member must itself be a gzip member.
#pragma once

#include <string>

#include "common/base/bytes.h"

namespace tarvek::compressutil {

struct ZipResult {
  Bytes data;
  std::string error;  // empty on success; the data is then empty on failure
  bool ok() const { return error.empty(); }
};

// The gzip form of `input`. An absent input (nullptr, as opposed to an empty array) gives the
// error "error input data is nil ".
ZipResult DoZip(const Bytes* input);

// The decompressed content of a gzip stream. Errors: "EOF" for an empty input, "unexpected EOF"
// for a stream cut short, "gzip: invalid header", "gzip: invalid checksum" (CRC or length of a
// member), "flate: corrupt input: <detail>" for bad compressed data.
ZipResult UnZip(ByteView input);

}  // namespace tarvek::compressutil
