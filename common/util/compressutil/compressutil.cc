#include "common/util/compressutil/compressutil.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string_view>

namespace tarvek::compressutil {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr size_t kMaxChunk = UINT_MAX;    // zlib counts one call's bytes in a 32-bit uInt

// Hands the next piece of [*in, *in + *left) to the stream once it has used up the last one.
void Feed(z_stream& zs, const uint8_t** in, size_t* left) {
  if (zs.avail_in != 0 || *left == 0) return;
  const size_t n = std::min(*left, kMaxChunk);
  zs.next_in = const_cast<Bytef*>(*in);
  zs.avail_in = static_cast<uInt>(n);
  *in += n;
  *left -= n;
}

std::string ZlibText(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return zs.msg;
  return rc == Z_MEM_ERROR ? "out of memory" : "error " + std::to_string(rc);
}

std::string InflateErrorText(const z_stream& zs, int rc) {
  if (rc != Z_DATA_ERROR) return "gzip: " + ZlibText(zs, rc);
  const std::string_view detail = zs.msg != nullptr ? zs.msg : "";
  if (detail == "incorrect header check" || detail == "unknown compression method" ||
      detail == "unknown header flags set" || detail == "header crc mismatch") {
    return "gzip: invalid header";
  }
  if (detail == "incorrect data check" || detail == "incorrect length check") {
    return "gzip: invalid checksum";
  }
  return "flate: corrupt input: " + std::string(detail);
}

Result<Bytes> Failure(std::string error) { return Result<Bytes>::Failure(std::move(error)); }

}  // namespace

Result<Bytes> DoZip(const Bytes* input) {
  if (input == nullptr) return Failure("error input data is nil ");
  z_stream zs{};
  int rc =
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Failure("gzip: " + ZlibText(zs, rc));
  struct End {
    z_stream& zs;
    ~End() { deflateEnd(&zs); }
  } end{zs};

  const uint8_t* in = input->data();
  size_t in_left = input->size();
  Bytes out(deflateBound(&zs, static_cast<uLong>(in_left)));
  size_t produced = 0;
  for (;;) {
    Feed(zs, &in, &in_left);
    if (produced == out.size()) out.resize(out.size() * 2 + 64);
    const auto room = static_cast<uInt>(std::min(out.size() - produced, kMaxChunk));
    zs.next_out = out.data() + produced;
    zs.avail_out = room;
    rc = deflate(&zs, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Failure("gzip: " + ZlibText(zs, rc));
  }
  out.resize(produced);
  return out;
}

Result<Bytes> UnZip(ByteView input) {
  if (input.empty()) return Failure("EOF");
  z_stream zs{};
  int rc = inflateInit2(&zs, kGzipWindowBits);
  if (rc != Z_OK) return Failure("gzip: " + ZlibText(zs, rc));
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};

  const uint8_t* in = input.data();
  size_t in_left = input.size();
  Bytes out;
  std::array<uint8_t, 65536> chunk;
  for (;;) {
    Feed(zs, &in, &in_left);
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), chunk.begin(), chunk.end() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0 && in_left == 0) break;
      inflateReset(&zs);  // another member follows
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) return Failure("unexpected EOF");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Failure(InflateErrorText(zs, rc));
  }
  return out;
}

}  // namespace tarvek::compressutil
