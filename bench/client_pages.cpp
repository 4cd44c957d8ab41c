// Every page of a PDF through the client's render_pages at 2 workers, the
// bytes dropped in the callback: engine workers by default, a page worker
// per page with --page-workers. For bench/engine-cost to time. --phases
// prints when the renderer was open, the pages counted and the range done
// (milliseconds from the start) on standard error.
// Usage: quillmark-client-pages [--page-workers] [--phases] PDF
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "quillmark/client/client.hpp"
#include "quillmark/testing/files.hpp"

using namespace quillmark;

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  bool page_workers = false;
  bool phases = false;
  int at = 1;
  for (; at < argc - 1; ++at) {
    if (std::strcmp(argv[at], "--page-workers") == 0) {
      page_workers = true;
    } else if (std::strcmp(argv[at], "--phases") == 0) {
      phases = true;
    } else {
      break;
    }
  }
  if (at != argc - 1) {
    std::fprintf(stderr, "usage: quillmark-client-pages [--page-workers] [--phases] PDF\n");
    return 2;
  }
  const auto phase = [&](const char* name) {
    const std::chrono::duration<double, std::milli> since = std::chrono::steady_clock::now() - start;
    if (phases) std::fprintf(stderr, "%s %.1f\n", name, since.count());
  };
  const std::string pdfium = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";
  client::Config config;
  config.set_page_worker(QUILLMARK_PAGE_WORKER_PATH);
  config.set_pdf_worker(QUILLMARK_PDF_WORKER_PATH);
  config.set_engine_worker(QUILLMARK_ENGINE_WORKER_PATH);
  // Pinned, as an application pins it (the renderer still checks the
  // library against it).
  config.set_pdfium(pdfium, testing::pinned_digest(pdfium));
  config.set_workers(2);
  config.set_page_worker_for_ranges(page_workers);
  auto renderer = client::Renderer::open(config);
  const auto document = client::Document::from_path(argv[at]);
  if (!renderer.has_value() || !document.has_value()) {
    std::fprintf(stderr, "client-pages: cannot open the renderer or the document\n");
    return 1;
  }
  phase("open");
  const auto count = renderer->page_count(*document);
  if (!count.has_value()) {
    std::fprintf(stderr, "client-pages: %s\n", count.error().message.c_str());
    return 1;
  }
  phase("counted");
  std::uint32_t failed = 0;
  const auto ran = renderer->render_pages(*document, 1, *count, [&](const client::PageResult& r) {
    failed += r.has_value() ? 0 : 1;
  });
  phase("rendered");
  if (!ran.has_value() || failed > 0) {
    std::fprintf(stderr, "client-pages: %u of %u pages failed\n", failed, *count);
    return 1;
  }
  return 0;
}
