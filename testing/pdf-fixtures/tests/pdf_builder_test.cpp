// The generator's files are well-formed by an independent reader (qpdf), and
// their cross-reference offsets are exact.
#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "quillmark/core/io.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/pdf_fixtures/pdf_builder.hpp"
#include "quillmark/pdf_fixtures/qpdf.hpp"
#include "quillmark/testing/files.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark::pdf_fixtures {
namespace {

// Reads the decimal number that starts at pos and stops at the first other character, so
// "0000000015 00000 n" gives 15. Without a digit at pos the result stays 0.
std::size_t number_at(const std::string& text, std::size_t pos) {
  std::size_t value = 0;
  std::from_chars(text.data() + pos, text.data() + text.size(), value);
  return value;
}

TEST(PdfBuilder, StreamLengthCountsTheDataOnly) {
  EXPECT_EQ(stream("0 g", "/Type /XObject"), "<< /Type /XObject /Length 3 >>\nstream\n0 g\nendstream");
  // Both line ends are written even around empty data, which leaves a blank line.
  EXPECT_EQ(stream(""), "<< /Length 0 >>\nstream\n\nendstream");
}

// With these sizes the objects start at 15 and 15 + 49 = 64, and the table at 64 + 52 = 116, the
// number expected after startxref.
TEST(PdfBuilder, SmallDocumentByteForByte) {
  PdfBuilder pdf;
  // Reserving first gives the catalog number 1, although its body needs the number of the page
  // tree, which is added after it.
  const int catalog = pdf.reserve();
  const int pages = pdf.add("<< /Type /Pages /Kids [] /Count 0 >>");
  pdf.set(catalog, "<< /Type /Catalog /Pages " + ref(pages) + " >>");
  // Header 15 bytes, object 1 49 bytes, object 2 52 bytes.
  EXPECT_EQ(pdf.finish(catalog),
            "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"
            "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
            "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
            "xref\n0 3\n0000000000 65535 f \n0000000015 00000 n \n0000000064 00000 n \n"
            "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n116\n%%EOF\n");
}

TEST(Fixtures, CrossReferenceOffsetsPointAtTheirObjects) {
  for (const Fixture& fixture : all_fixtures()) {
    if (fixture.name == "not-a-pdf") continue;
    SCOPED_TRACE(fixture.name);
    const std::string& file = fixture.bytes;
    // Searching from the end finds the last startxref, whatever the streams before it contain.
    const std::size_t startxref = file.rfind("startxref\n");
    ASSERT_NE(startxref, std::string::npos);
    // 10 is the length of "startxref\n".
    const std::size_t xref = number_at(file, startxref + 10);
    ASSERT_EQ(file.compare(xref, 5, "xref\n"), 0);
    // 7 skips "xref\n0 " and lands on the entry count, which includes object 0.
    const std::size_t count = number_at(file, xref + 7);
    // The first entry begins after the line that holds the count.
    const std::size_t entries = file.find('\n', xref + 5) + 1;
    ASSERT_GT(count, 1u);
    for (std::size_t n = 1; n < count; ++n) {
      // Entries have a fixed width of 20 bytes, so entry n is found without parsing those before
      // it. The loop starts at 1 because entry 0 is the free one and points at no object.
      const std::size_t entry = entries + 20 * n;
      // The first 10 bytes are the offset; the other 10 are the same for every object in use. A
      // mismatch ends the test, as the offset could not be read reliably then.
      ASSERT_EQ(file.compare(entry + 10, 10, " 00000 n \n"), 0) << "entry " << n;
      const std::string expected = std::to_string(n) + " 0 obj\n";
      EXPECT_EQ(file.compare(number_at(file, entry), expected.size(), expected), 0) << "object " << n;
    }
    // The trailer directly after the last entry shows that the count matches the entries written.
    EXPECT_EQ(file.compare(entries + 20 * count, 8, "trailer\n"), 0);
  }
}

TEST(Fixtures, QpdfFindsNoFault) {
  for (const Fixture& fixture : all_fixtures()) {
    if (fixture.name == "not-a-pdf") continue;
    SCOPED_TRACE(fixture.name);
    // Made anew for each fixture and removed at the end of its round, so no file is left for the
    // next one.
    const testing::TempDir dir("quillmark-fixture");
    const auto result =
        testing::run_process(qpdf_path(), testing::ProcessOptions{.args = {"--check", dir.write("f.pdf", fixture.bytes)}});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;  // 3 would mean warnings
    EXPECT_NE(result.out.find("No syntax or stream encoding errors found"), std::string::npos) << result.out;
  }
}

// The cases differ in the user password alone, since encrypted() fixes the owner password and key
// length. It is therefore the user password that decides the status.
TEST(Fixtures, EncryptionNeedsThePasswordOnlyWhenOneIsSet) {
  // qpdf --requires-password: 0 a password is needed, 3 encrypted without one.
  const struct {
    const char* user_password;
    int requires_password_status;
  } kCases[] = {{"user-secret", 0}, {"", 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.user_password);
    const auto pdf = encrypted(square_page(0), c.user_password);
    ASSERT_TRUE(pdf.has_value()) << pdf.error();
    const testing::TempDir dir("quillmark-fixture");
    const auto result = testing::run_process(
        qpdf_path(), testing::ProcessOptions{.args = {"--requires-password", dir.write("f.pdf", *pdf)}});
    EXPECT_EQ(result.exit_code, c.requires_password_status);
  }
}

// Ties the committed file to sample_document(): a change to the generator fails here until the
// sample is built again. The comparison sits inside EXPECT_TRUE so that a mismatch prints the hint
// and not both files.
TEST(Fixtures, CommittedSampleIsTheGeneratorsOutput) {
  const auto committed = read_whole_file(QUILLMARK_SAMPLE_PDF);
  ASSERT_TRUE(committed.has_value()) << "samples/sample.pdf is missing; build the target sample-pdf";
  EXPECT_TRUE(std::string(committed->begin(), committed->end()) == sample_document())
      << "samples/sample.pdf is stale; rebuild the target sample-pdf";
}

}  // namespace
}  // namespace quillmark::pdf_fixtures
