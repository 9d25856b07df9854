/*
 * Renders text as a QR code inside a PNG data URI. libqrencode builds the module matrix at
 * error-correction level M. EncodePNG scales that matrix into a centred greyscale image with a
 * 4-module quiet zone, writing through libpng callbacks into a string. The bytes are then
 * base64-encoded behind a data URI prefix. libpng failures come back through setjmp/longjmp and
 * become Internal errors.
 */
#include "service/totp/totp.hpp"

#include "utils/encoding.hpp"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace korvane::service::totp {
namespace {

constexpr int kQuietZone = 4;
constexpr int kDefaultSize = 256;

struct QRFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Frees whatever was created on every return, including the return after a libpng longjmp; the
  // info struct is passed only once it exists.
  ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// The libpng write callback; the I/O pointer is the `out` string registered in EncodePNG, so the
// PNG is built in memory.
void Append(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}

void NoFlush(png_structp) {}

// Draws `modules` (true = dark) scaled into a size x size greyscale PNG, centred.
Result<std::string> EncodePNG(const std::vector<bool>& modules, int width, int size) {
  // Worked example: width 25 gives real 33. At size 256 the scale is 7, and offset = (256 - 231) /
  // 2 + 4 * 7 = 40, so modules cover pixels 40 to 214. GenerateQRCodeBase64 keeps size >= real, so
  // the scale is at least 1.
  int real = width + 2 * kQuietZone;
  int scale = size / real;
  int offset = (size - scale * real) / 2 + kQuietZone * scale;
  std::vector<png_byte> row(static_cast<size_t>(size));
  std::string out;
  PngWriter w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!w.png) return Fail(Error::Internal("png: cannot create writer"));
  w.info = png_create_info_struct(w.png);
  if (!w.info) return Fail(Error::Internal("png: cannot create info"));
  // Any libpng error after this point jumps back here, and the function returns an Internal error.
  if (setjmp(png_jmpbuf(w.png))) return Fail(Error::Internal("png: encoding failed"));
  png_set_write_fn(w.png, &out, Append, NoFlush);
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  for (int y = 0; y < size; ++y) {
    // -1 marks pixels above or left of the symbol; pixels below or right of it fail the `< width`
    // checks, so both margins stay white.
    int my = y >= offset ? (y - offset) / scale : -1;
    for (int x = 0; x < size; ++x) {
      int mx = x >= offset ? (x - offset) / scale : -1;
      bool dark = my >= 0 && my < width && mx >= 0 && mx < width &&
                  modules[static_cast<size_t>(my * width + mx)];
      row[static_cast<size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(w.png, row.data());
  }
  png_write_end(w.png, nullptr);
  return out;
}

}  // namespace

Result<std::string> GenerateQRCodeBase64(std::string_view text, int size) {
  // Sizes of zero or below fall back to 256; the 4096 cap applies after that.
  if (size <= 0) size = kDefaultSize;
  // A PNG side beyond this is a mistake, not a request.
  if (size > 4096) return Fail(Error::Invalid("generate qrcode: size too large"));
  std::unique_ptr<QRcode, QRFree> qr(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  // An ERANGE errno means the input exceeds QR capacity; other failures report the errno text.
  if (!qr) {
    return Fail(Error::Invalid(std::string("generate qrcode: ") +
                               (errno == ERANGE ? "content too long" : std::strerror(errno))));
  }
  int width = qr->width;
  std::vector<bool> modules(static_cast<size_t>(width * width));
  // Bit 0 of each libqrencode byte marks a dark module; the other bits are ignored.
  for (int i = 0; i < width * width; ++i) modules[static_cast<size_t>(i)] = qr->data[i] & 1;
  // The image grows to fit one pixel per module plus the quiet zone. For example, size 20 with a
  // 21-module symbol becomes 29.
  size = std::max(size, width + 2 * kQuietZone);
  auto png = EncodePNG(modules, width, size);
  if (!png) return Fail(png.error().Wrap("generate qrcode"));
  return "data:image/png;base64," + utils::Base64Encode(*png);
}

}  // namespace korvane::service::totp
