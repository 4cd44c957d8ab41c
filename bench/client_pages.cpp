// Every page of a PDF through the client's render_pages at 2 workers, the
// bytes dropped in the callback: engine workers by default, a page worker
// per page with --page-workers. For bench/engine-cost to time.
// Usage: quillmark-client-pages [--page-workers] PDF
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "quillmark/client/client.hpp"
#include "quillmark/core/digest.hpp"

using namespace quillmark;

int main(int argc, char** argv) {
  auto t0 = std::chrono::steady_clock::now();
  auto ms = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(); };
  const bool page_workers = argc == 3 && std::strcmp(argv[1], "--page-workers") == 0;
  if (argc != 2 && !page_workers) {
    std::fprintf(stderr, "usage: quillmark-client-pages [--page-workers] PDF\n");
    return 2;
  }
  const std::string pdfium = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";
  client::Config config;
  config.set_page_worker(QUILLMARK_PAGE_WORKER_PATH);
  config.set_pdf_worker(QUILLMARK_PDF_WORKER_PATH);
  config.set_engine_worker(QUILLMARK_ENGINE_WORKER_PATH);
  config.set_pdfium(pdfium, file_digest_text(pdfium).value_or(""));
  config.set_workers(2);
  config.set_page_worker_for_ranges(page_workers);
  auto renderer = client::Renderer::open(config);
  const auto document = client::Document::from_path(argv[argc - 1]);
  if (!renderer.has_value() || !document.has_value()) {
    std::fprintf(stderr, "client-pages: cannot open the renderer or the document\n");
    return 1;
  }
  std::fprintf(stderr, "open %.1f\n", ms());
  const auto count = renderer->page_count(*document);
  std::fprintf(stderr, "count %.1f\n", ms());
  if (!count.has_value()) {
    std::fprintf(stderr, "client-pages: %s\n", count.error().message.c_str());
    return 1;
  }
  std::uint32_t failed = 0;
  const auto ran = renderer->render_pages(*document, 1, *count, [&](const client::PageResult& r) {
    failed += r.has_value() ? 0 : 1;
  });
  std::fprintf(stderr, "render %.1f\n", ms());
  if (!ran.has_value() || failed > 0) {
    std::fprintf(stderr, "client-pages: %u of %u pages failed\n", failed, *count);
    return 1;
  }
  return 0;
}
