// gzip compression (RFC 1952) of whole byte arrays.
//
// DoZip writes one gzip member at the default compression level (6), with no file name and a
// zero time stamp, compressing the whole buffer at once (libdeflate); any gzip reader takes it.
// UnZip reads a whole gzip stream; members written one after another read as one stream, and
// anything after the last member must itself be a gzip member.
#pragma once

#include "common/base/bytes.h"
#include "common/base/result.h"

namespace tarvek::compressutil {

// The gzip form of `input`. An absent input (nullptr, as opposed to an empty array) gives the
// error "error input data is nil ".
Result<Bytes> DoZip(const Bytes* input);

// The decompressed content of a gzip stream. The error names the cause: an empty input, a stream
// cut short, a bad header, a bad checksum (CRC or length of a member) or corrupt compressed data.
Result<Bytes> UnZip(ByteView input);

}  // namespace tarvek::compressutil
