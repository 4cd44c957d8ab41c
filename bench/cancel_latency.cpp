// How long the client takes to end calls after a cancel: a renderer with 2
// workers that never finish (a hanging stand-in), a call over 8 pages from
// one thread and a single page from another, cancelled from a third once
// the workers run; the time from cancel() until both calls have returned,
// their workers killed and reaped. Prints each run and the median.
// Usage: quillmark-cancel-latency [RUNS]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "quillmark/client/client.hpp"
#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"

using namespace quillmark;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("quillmark-cancel-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path hang = dir / "hang.sh";
  std::ofstream(hang) << "#!/bin/sh\nexec sleep 600\n";
  ::chmod(hang.c_str(), 0700);
  const std::string pdfium = std::string(QUILLMARK_PDFIUM_DIR) + "/libquillmark-pdfium.so";

  client::Config config;
  config.set_page_worker(hang.string());
  config.set_pdf_worker(hang.string());
  config.set_engine_worker(hang.string());
  config.set_pdfium(pdfium, file_digest_text(pdfium).value_or(""));
  config.set_workers(2);
  auto renderer = client::Renderer::open(config);
  if (!renderer.has_value()) {
    std::fprintf(stderr, "cancel-latency: %s\n", renderer.error().message.c_str());
    return 1;
  }
  const std::string pdf = "%PDF-1.7\n";
  const auto document = client::Document::from_bytes(byte_view(pdf)).value();
  std::vector<double> latencies;
  for (int run = 0; run < runs; ++run) {
    Clock::time_point ended_range, ended_page;
    std::thread range([&] {
      (void)renderer->render_pages(document, 1, 8, [](const client::PageResult&) {});
      ended_range = Clock::now();
    });
    std::thread page([&] {
      (void)renderer->render_page(document, 9);
      ended_page = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto cancelled = Clock::now();
    renderer->cancel();
    range.join();
    page.join();
    const double ms =
        std::chrono::duration<double, std::milli>(std::max(ended_range, ended_page) - cancelled).count();
    latencies.push_back(ms);
    std::printf("run %d: both calls returned %.2f ms after cancel\n", run + 1, ms);
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("median %.2f ms, longest %.2f ms\n", latencies[latencies.size() / 2], latencies.back());
  fs::remove_all(dir);
  return 0;
}
