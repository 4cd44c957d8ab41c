// The C face where no worker is needed: names, the version, the objects a
// call is given.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quillmark/client.h"

extern "C" const char* status_name_of_value(int value);
extern "C" qm_status set_isolation_value(qm_config* config, int value);

namespace {

// A value outside the list has a name that is no status's, however wide.
TEST(CFace, StatusNames) {
  EXPECT_STREQ(qm_status_name(QM_OK), "QM_OK");
  EXPECT_STREQ(qm_status_name(QM_CANNOT_START_WORKER), "QM_CANNOT_START_WORKER");
  EXPECT_STREQ(status_name_of_value(QM_CANCELLED), "QM_CANCELLED");
  EXPECT_STREQ(qm_status_name(QM_WRITE_FAILED), "QM_WRITE_FAILED");
  for (const int value : {20, 255, 256, 257, 256 + QM_CANCELLED, 1 << 30, -1}) {
    SCOPED_TRACE(value);
    EXPECT_STREQ(status_name_of_value(value), "QM_UNKNOWN_STATUS");
  }
}

// The header and the library loaded agree, and the library's file is named
// for the major version.
TEST(CFace, Version) {
  EXPECT_EQ(qm_version(), static_cast<std::uint32_t>(QM_VERSION));
  EXPECT_EQ(QM_VERSION >> 16, QM_VERSION_MAJOR);
}

TEST(CFace, RefusalTexts) {
  EXPECT_STREQ(qm_refusal_text(QM_REFUSAL_NONE), "");
  EXPECT_STREQ(qm_refusal_text(QM_REFUSAL_PIXEL_LIMIT), "pixel limit");
  EXPECT_STREQ(qm_refusal_text(QM_REFUSAL_UNSUPPORTED_MEDIA_ORIGIN), "unsupported media origin");
  EXPECT_STREQ(qm_refusal_text(QM_REFUSAL_INVALID_GEOMETRY), "invalid geometry");
  EXPECT_STREQ(qm_refusal_text(static_cast<qm_refusal>(QM_REFUSAL_INVALID_GEOMETRY + 1)), "");
}

// Options and cancels: NULL where NULL is allowed, an isolation outside the
// list refused with a reason.
TEST(CFace, OptionsAndCancels) {
  qm_options* options = nullptr;
  ASSERT_EQ(qm_options_new(&options), QM_OK);
  EXPECT_EQ(qm_options_set_isolation(options, QM_ISOLATION_PAGE), QM_OK);
  EXPECT_EQ(qm_options_set_isolation(options, static_cast<qm_isolation>(QM_ISOLATION_PAGE + 1)), QM_INVALID_ARGUMENT);
  EXPECT_STRNE(qm_page_message(qm_last_failure()), "");
  qm_cancel* cancel = nullptr;
  ASSERT_EQ(qm_cancel_new(&cancel), QM_OK);
  EXPECT_EQ(qm_options_set_cancel(options, cancel), QM_OK);
  EXPECT_EQ(qm_options_set_cancel(options, nullptr), QM_OK);
  qm_cancel_trigger(cancel);
  qm_cancel_trigger(cancel);
  qm_cancel_trigger(nullptr);
  EXPECT_EQ(qm_options_set_in_page_order(options, 1), QM_OK);
  EXPECT_EQ(qm_options_set_in_page_order(nullptr, 1), QM_INVALID_ARGUMENT);
  EXPECT_EQ(qm_options_set_isolation(nullptr, QM_ISOLATION_PAGE), QM_INVALID_ARGUMENT);
  EXPECT_EQ(qm_options_new(nullptr), QM_INVALID_ARGUMENT);
  qm_cancel_free(cancel);
  qm_options_free(options);
  qm_options_free(nullptr);
  qm_config* config = nullptr;
  ASSERT_EQ(qm_config_new(&config), QM_OK);
  EXPECT_EQ(qm_config_set_isolation(config, QM_ISOLATION_PAGE), QM_OK);
  EXPECT_EQ(set_isolation_value(config, -1), QM_INVALID_ARGUMENT);
  EXPECT_EQ(set_isolation_value(config, 300), QM_INVALID_ARGUMENT);
  qm_config_free(config);
  // A page that is not there reads as nothing.
  EXPECT_EQ(qm_page_refusal_code(nullptr), QM_REFUSAL_NONE);
  EXPECT_EQ(qm_page_crash_folder(nullptr), nullptr);
  EXPECT_STREQ(qm_renderer_crash_folder(nullptr), "");
}

}  // namespace
