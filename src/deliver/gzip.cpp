// gzip through zlib's deflate and inflate with the gzip wrapper (window bits + 16).
#include "deliver/gzip.h"

#include <zlib.h>

#include <climits>

namespace quellan {

namespace {
constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip header and trailer
constexpr size_t kChunk = 16 << 10;

// zlib leaves msg null when it has no detail for a failure, so the generic text for rc stands in.
std::string zlibError(const char* what, int rc, const z_stream& z) {
  return std::string(what) + ": " + (z.msg ? z.msg : zError(rc));
}
}  // namespace

Status GzipCompress(std::string_view in, std::string& out) {
  out.clear();
  // avail_in is a 32-bit count; a longer size would be cut by the cast below and only part of the
  // body compressed.
  if (in.size() > UINT_MAX) return Status::Error("gzip: body too large");
  z_stream z{};
  int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Status::Error(zlibError("gzip", rc, z));
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&z, Z_FINISH);  // the bound guarantees one call suffices
  size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Status::Error(zlibError("gzip", rc, z));
  // The bound is an upper estimate, so the string is trimmed to the bytes deflate wrote.
  out.resize(n);
  return Status();
}

Status GzipDecompress(std::string_view in, size_t limit, std::string& out) {
  out.clear();
  if (in.size() > UINT_MAX) return Status::Error("gunzip: body too large");
  z_stream z{};
  int rc = inflateInit2(&z, kGzipWindow);
  if (rc != Z_OK) return Status::Error(zlibError("gunzip", rc, z));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[kChunk];
  Status st;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof buf - z.avail_out;
    // Checked before the append and over all members together, so out never grows past limit. With
    // a limit of 20000, a full 16384-byte chunk then 3616 bytes pass; 3617 fail.
    if (out.size() + got > limit) {
      st = Status::Error("gunzip: more than " + std::to_string(limit) + " bytes");
      break;
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Concatenated members are one stream by the format.
      if ((rc = inflateReset(&z)) != Z_OK) {
        st = Status::Error(zlibError("gunzip", rc, z));
        break;
      }
      // The reset keeps next_in and avail_in, so the next pass starts right after the finished
      // member; trailing bytes that are no gzip header fail there.
      continue;
    }
    // Truncated input first drains with Z_OK; the next pass can make no progress and lands here.
    // Empty input does so at once.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      st = Status::Error("gunzip: unexpected end of data");
      break;
    }
    if (rc != Z_OK) {
      st = Status::Error(zlibError("gunzip", rc, z));
      break;
    }
  }
  inflateEnd(&z);
  // Chunks appended before a failure are discarded, so callers never see partial data.
  if (!st.ok()) out.clear();
  return st;
}

}  // namespace quellan
