// JPEG through libjpeg(-turbo). Its errors arrive by longjmp: nothing with a
// destructor lives in the frame that calls setjmp.
// jpeglib.h uses size_t and FILE without including their headers.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoders.hpp"

namespace quillmark::encode::detail {
namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void on_jpeg_error(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  errors->base.format_message(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

extern "C" void on_jpeg_message(j_common_ptr, int) {}  // warnings are not printed

struct Job {
  const RgbRows* image;
  const GrayImage* gray;
  int quality;
  bool optimize_coding;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

// Only plain data here: a longjmp out of libjpeg lands in this frame.
bool compress(Job& job, ErrorManager& errors) {
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = on_jpeg_error;
  errors.base.emit_message = on_jpeg_message;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &job.buffer, &job.size);
  cinfo.image_width = job.image->width;
  cinfo.image_height = job.image->height;
  cinfo.input_components = job.gray != nullptr ? 1 : 3;
  cinfo.in_color_space = job.gray != nullptr ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, job.quality, TRUE);
  // Tables made for the image make files about 6% smaller, but their second
  // pass over every block doubles the time.
  cinfo.optimize_coding = job.optimize_coding ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::size_t y = cinfo.next_scanline;
    const std::uint8_t* row = job.gray != nullptr ? job.gray->pixels.data() + y * job.image->width
                                                  : job.image->pixels + y * job.image->stride;
    JSAMPROW rows[1] = {const_cast<JSAMPLE*>(row)};  // libjpeg only reads them
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Encoded encode_jpeg(const RgbRows& image, const GrayImage* gray, int quality, Effort effort) {
  if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION) {
    return std::unexpected(failure(EncodeFailure::Kind::bad_image, Format::jpeg, "a side is over 65500 pixels"));
  }
  Job job{&image, gray, quality, effort == Effort::smallest};
  ErrorManager errors{};
  const bool done = compress(job, errors);
  // libjpeg allocated the buffer with malloc, on success and failure alike.
  struct Free {
    unsigned char* p;
    ~Free() { std::free(p); }
  } owned{job.buffer};
  if (!done) return std::unexpected(failure(EncodeFailure::Kind::library, Format::jpeg, errors.message));
  try {
    return std::vector<std::uint8_t>(job.buffer, job.buffer + job.size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(failure(EncodeFailure::Kind::library, Format::jpeg, "out of memory"));
  }
}

}  // namespace quillmark::encode::detail
