/*
 * Runs the qpdf program over PDF bytes held in memory and hands back the rewritten bytes or an
 * error text. qpdf_rewrite passes the data through two files in a scratch directory that lives as
 * long as the call. The other functions choose the options for it, to encrypt a document or to
 * pack a generated one into object streams.
 */
#include "quillmark/pdf_fixtures/qpdf.hpp"

#include <unistd.h>

#include "quillmark/core/io.hpp"
#include "quillmark/pdf_fixtures/documents.hpp"
#include "quillmark/testing/process.hpp"

namespace quillmark::pdf_fixtures {
namespace {

// A scratch directory removed with its two files when it goes.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/quillmark-qpdf-XXXXXX";
    // mkdtemp fills in the X's in place. On failure path_ stays empty, which valid() reports and
    // which tells the destructor there is nothing to remove.
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  // A copy would remove the same directory a second time.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    ::unlink(in().c_str());
    ::unlink(out().c_str());
    ::rmdir(path_.c_str());
  }
  [[nodiscard]] bool valid() const { return !path_.empty(); }
  [[nodiscard]] std::string in() const { return path_ + "/in.pdf"; }
  [[nodiscard]] std::string out() const { return path_ + "/out.pdf"; }

 private:
  std::string path_;
};

}  // namespace

std::string qpdf_path() { return QUILLMARK_QPDF; }

std::expected<std::string, std::string> qpdf_rewrite(std::string_view pdf, const std::vector<std::string>& options) {
  ScratchDir dir;
  if (!dir.valid() || !write_whole_file(dir.in(), byte_view(pdf)).has_value()) return std::unexpected("cannot write a scratch file");
  std::vector<std::string> args = options;
  // The file names go last, input before output, so options must be complete before them.
  args.push_back(dir.in());
  args.push_back(dir.out());
  const auto result = testing::run_process(qpdf_path(), testing::ProcessOptions{.args = args});
  // Status 3 means success with warnings, which a generated input must not cause.
  if (result.exit_code != 0) return std::unexpected("qpdf failed: " + result.err);
  auto bytes = read_whole_file(dir.out());
  if (!bytes.has_value()) return std::unexpected("cannot read qpdf's output");
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::string, std::string> encrypted(std::string_view pdf, std::string_view user_password) {
  // The user password, the owner password and the key length in bits follow --encrypt; "--" ends
  // that group, so the file names appended by qpdf_rewrite are not taken as part of it.
  return qpdf_rewrite(pdf, {"--encrypt", std::string(user_password), "owner-secret", "256", "--"});
}

std::expected<std::string, std::string> ten_pages_in_object_streams(bool refused_in_the_middle) {
  std::vector<SimplePage> pages(10);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The bar widens with the page, from 20 on the first to 200 on the tenth, so the pages can be
    // told apart.
    pages[i].content = "0 g 20 20 " + std::to_string(20 * (i + 1)) + " 20 re f\n";
  }
  if (refused_in_the_middle) {
    pages[3].media_box = "[10 10 622 802]";
    pages[4].media_box = "[0 0 10000 10000]";
    pages[5].crop_box = "[0 800 612 900]";
  }
  return qpdf_rewrite(simple_document(pages), {"--object-streams=generate"});
}

}  // namespace quillmark::pdf_fixtures
