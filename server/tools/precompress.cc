// Build step for the API explorer's page assets: copies each file into the output folder with a
// Brotli (.br) and a gzip (.gz) copy beside it, both at the strongest setting, so that the backend
// serves compressed bytes without compressing anything per request. Files whose bytes did not change
// are left alone (their times too).
//   precompress <out_dir> <file>...
#include <brotli/encode.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_if_changed(const fs::path& p, const std::string& data) {
  if (auto old = read_all(p); old && *old == data) return true;
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(data.data(), static_cast<std::streamsize>(data.size()))) return false;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  return !ec;
}

std::optional<std::string> brotli(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_TEXT, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<std::string> gzip(const std::string& in) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: precompress <out_dir> <file>...\n");
    return 2;
  }
  fs::path out_dir = argv[1];
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  for (int i = 2; i < argc; ++i) {
    fs::path src = argv[i];
    auto data = read_all(src);
    if (!data) {
      std::fprintf(stderr, "precompress: cannot read %s\n", src.c_str());
      return 1;
    }
    fs::path plain = out_dir / src.filename();
    auto br = brotli(*data);
    auto gz = gzip(*data);
    if (!br || !gz) {
      std::fprintf(stderr, "precompress: cannot compress %s\n", src.c_str());
      return 1;
    }
    if (!write_if_changed(plain, *data) || !write_if_changed(plain.string() + ".br", *br) ||
        !write_if_changed(plain.string() + ".gz", *gz)) {
      std::fprintf(stderr, "precompress: cannot write into %s\n", out_dir.c_str());
      return 1;
    }
  }
  return 0;
}
