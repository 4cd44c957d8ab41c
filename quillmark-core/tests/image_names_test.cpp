/*
 * Checks naming and lookup of loaded images. The table lasts as long as the process and has no
 * removal, so each test uses bases the other leaves alone.
 */
#include "quillmark/core/image_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmark {
namespace {

// Distinct addresses standing for image bases.
const char kBases[4] = {};

TEST(LoadedImageNames, AnImageIsNamedByItsFileAndTheFirstNameStays) {
  EXPECT_EQ(loaded_image_name(&kBases[0]), nullptr);
  name_loaded_image(&kBases[0], "/opt/app/lib/libquillmark-pdfium.so");
  // The base already has a name, so this call returns before it claims a slot.
  name_loaded_image(&kBases[0], "/elsewhere/other.so");
  ASSERT_NE(loaded_image_name(&kBases[0]), nullptr);
  EXPECT_STREQ(loaded_image_name(&kBases[0]), "libquillmark-pdfium.so");
  EXPECT_EQ(loaded_image_name(&kBases[1]), nullptr);

  name_loaded_image(&kBases[1], "bare-name.so");
  EXPECT_STREQ(loaded_image_name(&kBases[1]), "bare-name.so");
  name_loaded_image(nullptr, "ignored.so");
  EXPECT_EQ(loaded_image_name(nullptr), nullptr);
}

TEST(LoadedImageNames, ALongNameIsCutTo255Bytes) {
  name_loaded_image(&kBases[2], "/lib/" + std::string(300, 'x'));
  ASSERT_NE(loaded_image_name(&kBases[2]), nullptr);
  // 255 characters and the terminator fill the 256-byte array.
  EXPECT_EQ(std::string(loaded_image_name(&kBases[2])), std::string(255, 'x'));
}

}  // namespace
}  // namespace quillmark
