/*
 * Writes a fetched image of 7-bit pixels to a PNG or PGM file as 8-bit grey. FormatOf picks the
 * format from the path's extension, ignoring case. WriteImageFile refuses an empty image, opens a
 * tools::ReplacingFile, and writes the rows through libpng or as binary PGM, mapping each pixel
 * through GreyOf7BitPixel. It commits the file only once every row has been written. The pixels
 * arrive row-major: rows × row_length bytes, with row r starting at r * row_length.
 */
#include "host/image_file.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/output_file.h"

namespace qx318::host {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values, which
// bytes above 127 would be on a signed-char platform.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::vector<uint8_t> GreyRow(const uint8_t *pixels, uint32_t row_length) {
  std::vector<uint8_t> row(row_length);
  for (uint32_t c = 0; c < row_length; ++c) row[c] = GreyOf7BitPixel(pixels[c]);
  return row;
}

// libpng reports errors by longjmp; everything that must be released is
// owned outside the setjmp scope, and nothing with a destructor lives
// between setjmp and the calls that may jump.
bool WritePngRows(std::FILE *file, const uint8_t *pixels, uint32_t rows, uint32_t row_length,
                  std::vector<uint8_t> &row_buffer) {
  // Every failure before the setjmp returns false on its own path, with only what was already
  // created destroyed.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, row_length, rows, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Each row is converted into the caller's row_buffer, which must hold row_length bytes;
  // WriteImageFile sizes it before the call. The offset is computed in size_t so that rows ×
  // row_length cannot wrap in 32 bits.
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t *source = pixels + static_cast<size_t>(r) * row_length;
    for (uint32_t c = 0; c < row_length; ++c) row_buffer[c] = GreyOf7BitPixel(source[c]);
    png_write_row(png, row_buffer.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool WritePgm(std::FILE *file, const uint8_t *pixels, uint32_t rows, uint32_t row_length) {
  // Binary PGM ("P5") with width before height and maxval 255; a 96-row image of 128-byte rows
  // gets the header "P5\n128 96\n255\n".
  if (std::fprintf(file, "P5\n%u %u\n255\n", row_length, rows) < 0) return false;
  for (uint32_t r = 0; r < rows; ++r) {
    const std::vector<uint8_t> row =
        GreyRow(pixels + static_cast<size_t>(r) * row_length, row_length);
    if (std::fwrite(row.data(), 1, row.size(), file) != row.size()) return false;
  }
  return true;
}

}  // namespace

ImageFormat FormatOf(const std::string &path) {
  const std::string lower = Lower(path);
  if (lower.ends_with(".png")) return ImageFormat::kPng;
  if (lower.ends_with(".pgm")) return ImageFormat::kPgm;
  return ImageFormat::kUnknown;
}

bool WriteImageFile(const std::string &path, ImageFormat format, const uint8_t *pixels,
                    uint32_t rows, uint32_t row_length, std::string *error) {
  // A zero dimension returns before the file is opened, so an existing file at path is left
  // untouched.
  if (rows == 0 || row_length == 0) {
    *error = "the image is empty, no file written";
    return false;
  }
  tools::ReplacingFile file(path);
  if (!file.ok()) {
    *error = file.error();
    return false;
  }
  std::vector<uint8_t> row_buffer(row_length);
  const bool written = format == ImageFormat::kPng
                           ? WritePngRows(file.get(), pixels, rows, row_length, row_buffer)
                           : WritePgm(file.get(), pixels, rows, row_length);
  if (!written) {
    *error = "cannot write " + path + ": writing the image failed";
    return false;
  }
  // Commit is reached only after every row went out; a failed write returns before it, so the
  // commit never happens.
  if (!file.Commit()) {
    *error = file.error();
    return false;
  }
  return true;
}

}  // namespace qx318::host
