/*
 * Compresses packed 8-bit grey or RGB rows into a JPEG in memory by taking libjpeg through its
 * required order of create, configure, start, write rows, finish and destroy, then copies the
 * result into a string.
 */
#include "baseline_jpeg.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <jpeglib.h>

namespace quillmark::bench {

std::string encode_baseline_jpeg(std::uint32_t width, std::uint32_t height, std::size_t colours,
                                 std::span<const std::uint8_t> samples, int quality) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);  // a libjpeg error ends this generator, which is fine for a tool
  jpeg_create_compress(&info);

  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Given a null pointer and size 0, libjpeg allocates and grows the buffer itself; `buffer` and
  // `size` are final only after jpeg_finish_compress.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = static_cast<int>(colours);
  info.in_color_space = colours == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Reads in_color_space and resets the coding and sampling fields, so the colour space is set
  // before it and the overrides after it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  info.optimize_coding = TRUE;
  // No chroma subsampling: every component at full resolution.
  for (int c = 0; c < info.num_components; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }

  jpeg_start_compress(&info, TRUE);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * colours;
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPLE*>(samples.data() + info.next_scanline * row_bytes);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);

  const std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, &std::free);
  return std::string(reinterpret_cast<const char*>(owned.get()), size);
}

}  // namespace quillmark::bench
