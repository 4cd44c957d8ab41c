// How long one page takes when asked for while a range of the same document
// holds every worker, against the same page alone: the range's engines give
// their workers back at a page's end. Prints milliseconds, asserts nothing.
// Usage: quillmark-page-during-range PDF PAGE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "quillmark/client/client.hpp"
#include "quillmark/core/digest.hpp"

using namespace quillmark;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quillmark-page-during-range PDF PAGE\n");
    return 2;
  }
  // Text that is not a number becomes 0 here, which the check for page 0 below turns away.
  const auto page = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const std::string pdfium = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";
  client::Config config;
  config.set_page_worker(QUILLMARK_PAGE_WORKER_PATH);
  config.set_pdf_worker(QUILLMARK_PDF_WORKER_PATH);
  config.set_engine_worker(QUILLMARK_ENGINE_WORKER_PATH);
  config.set_pdfium(pdfium, file_digest_text(pdfium).value_or(""));
  // The average printed at the end multiplies by this same 2, so the two must change together.
  config.set_workers(2);
  auto renderer = client::Renderer::open(config);
  const auto document = client::Document::from_path(argv[1]);
  // If either open failed, this holds a default count of 0 that still reports a value, so the
  // check below must test the renderer and document themselves.
  const auto count = renderer.has_value() && document.has_value() ? renderer->page_count(*document)
                                                                  : std::expected<std::uint32_t, client::Failure>();
  if (!renderer.has_value() || !document.has_value() || !count.has_value() || page == 0 || page > *count) {
    std::fprintf(stderr, "page-during-range: cannot open the renderer, the document or its page %u\n", page);
    return 1;
  }
  auto start = Clock::now();
  (void)renderer->render_page(*document, page);
  const double alone = ms_since(start);
  start = Clock::now();
  // The thread borrows the renderer, document and count by reference, so it must be joined before
  // main returns.
  std::thread range([&] { (void)renderer->render_pages(*document, 1, *count, [](const client::PageResult&) {}); });
  // Gives the range time to occupy the workers; a range that ends sooner leaves the page timed
  // without competition.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto asked = Clock::now();
  (void)renderer->render_page(*document, page);
  const double during = ms_since(asked);
  range.join();
  // Taken after the join, so it includes the sleep and the extra page, and a very short range
  // looks slower than it was.
  const double whole = ms_since(start);
  // Two workers share the wall time: 100 pages in 5000 ms give 5000 * 2 / 100 = 100 ms a page.
  std::printf("page %u alone: %.0f ms; asked 300 ms into a range of %u pages on 2 workers: %.0f ms; "
              "one page of the range: %.1f ms on average (the range took %.0f ms)\n",
              page, alone, *count, during, whole * 2 / *count, whole);
  return 0;
}
