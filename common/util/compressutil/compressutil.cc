#include "common/util/compressutil/compressutil.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <string_view>

namespace tarvek::compressutil {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kGzipLevel = 6;             // the default level of gzip writers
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
  // One compressor per thread, made at its first batch: whole-buffer compression needs no stream
  // state between calls, and making one costs more than compressing a small batch.
  struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(kGzipLevel));
  if (compressor == nullptr) return Failure("gzip: out of memory");
  // The compressor writes into room of the bound's size that is neither zero-filled nor kept: it
  // goes back to this thread's allocator at once, so the next batch finds it there, already
  // mapped. The result is copied out at its own size, so the pack carries no spare room.
  const size_t bound = libdeflate_gzip_compress_bound(compressor.get(), input->size());
  const auto room = std::make_unique_for_overwrite<uint8_t[]>(bound);
  const size_t produced =
      libdeflate_gzip_compress(compressor.get(), input->data(), input->size(), room.get(), bound);
  // The bound always holds; a zero would mean it did not.
  if (produced == 0) return Failure("gzip: output larger than its bound");
  return Bytes(room.get(), room.get() + produced);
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
