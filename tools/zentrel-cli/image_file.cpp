/*
 * Writes a BGRA picture to disk as PNG or JPEG, chosen by the extension of the file name. Both
 * writers hold a read lock on the picture while the library reads its pixels. Success is an empty
 * optional; a failure is a text that calls the file "it" and leaves naming it to the caller. The
 * PNG path opens the file before encoding, while the JPEG path encodes in memory first and touches
 * the file only if that worked.
 */
#include "image_file.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace zentrel::cli {
namespace {

enum class Format { png, jpeg, unknown };

Format formatOf(const std::string& path) {
  const auto dot = path.find_last_of('.');
  // A slash after the last dot means that the dot belongs to a directory: "shots.d/frame" has no
  // extension.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return Format::unknown;
  std::string extension = path.substr(dot + 1);
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "png") return Format::png;
  if (extension == "jpg" || extension == "jpeg") return Format::jpeg;
  return Format::unknown;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::optional<std::string> writePng(const std::string& path, const PixelBuffer& picture) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return "cannot open it: " + std::string(std::strerror(errno));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::string("libpng could not start");
  }
  // libpng reports errors by longjmp: nothing with a destructor may live
  // between here and the calls below.
  const auto lock = picture.lockForReading();
  // libpng takes one pointer per row. These point straight into the picture, bytesPerRow apart, so
  // the lock must be held until png_write_image is done.
  std::vector<png_bytep> rows(static_cast<std::size_t>(picture.height()));
  for (int y = 0; y < picture.height(); ++y) {
    rows[static_cast<std::size_t>(y)] =
        const_cast<png_bytep>(lock.baseAddress() + static_cast<std::size_t>(y) * lock.bytesPerRow());
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::string("libpng failed to write it");
  }
  png_init_io(png, file.get());
  // RGB without alpha: decoded video is opaque, and viewers show it as is.
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width()), static_cast<png_uint_32>(picture.height()), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The input has four bytes per pixel, but the file has three. These two settings swap BGR to RGB
  // and drop the fourth byte; png_set_filler depends on the colour type, so it follows
  // png_set_IHDR.
  png_set_bgr(png);
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered output may fail only when flushed, for example on a full disk, and the closer
  // discards the result of fclose.
  if (std::fflush(file.get()) != 0 || std::ferror(file.get())) {
    return "cannot write it: " + std::string(std::strerror(errno));
  }
  return std::nullopt;
}

std::optional<std::string> writeJpeg(const std::string& path, const PixelBuffer& picture) {
  tjhandle compressor = tjInitCompress();
  if (!compressor) return std::string("libjpeg-turbo could not start");
  // A null buffer of size 0 makes tjCompress2 allocate the output, which tjFree releases below
  // whether or not writing succeeded.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int result;
  {
    const auto lock = picture.lockForReading();
    result = tjCompress2(compressor, lock.baseAddress(), picture.width(), static_cast<int>(lock.bytesPerRow()),
                         picture.height(), TJPF_BGRA, &jpeg, &size, TJSAMP_420, 90, TJFLAG_FASTDCT);
  }
  std::optional<std::string> problem;
  if (result != 0) {
    problem = "libjpeg-turbo failed: " + std::string(tjGetErrorStr2(compressor));
  } else {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
      problem = "cannot open it: " + std::string(std::strerror(errno));
    } else if (std::fwrite(jpeg, 1, size, file.get()) != size || std::fflush(file.get()) != 0) {
      problem = "cannot write it: " + std::string(std::strerror(errno));
    }
  }
  tjFree(jpeg);
  tjDestroy(compressor);
  return problem;
}

}  // namespace

bool isImageFileName(const std::string& path) { return formatOf(path) != Format::unknown; }

std::optional<std::string> writeImageFile(const std::string& path, const PixelBuffer& picture) {
  switch (formatOf(path)) {
    case Format::png:
      return writePng(path, picture);
    case Format::jpeg:
      return writeJpeg(path, picture);
    case Format::unknown:
      break;
  }
  return std::string("its name ends in neither .png nor .jpg");
}

}  // namespace zentrel::cli
