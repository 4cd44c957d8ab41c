// Where a job's time goes: the library functions of one job called stage by
// stage in one process, in the worker's order, each timed. Run 1 is the job as
// a fresh worker meets it (PDFium bound on the way, nothing warm); the further
// runs repeat every stage, and their binding finds PDFium already bound. The
// source is read from the file through the same capped reader as standard input.
// Usage: quillmark-stage-profile <pdfium library> <pdf> <page, 1-based> [runs, default 5]
//    or: quillmark-stage-profile --load <pdfium library>
//    or: quillmark-stage-profile --load-bare <pdfium library>
// --load times the job's load stage alone, in this fresh process: opening and
// hashing the library, then binding it (milliseconds: wall hash, wall bind,
// processor hash, processor bind); --load-bare times binding only the names
// the job calls from a build that may lack the others, as the floor does
// (wall, processor).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/core/digest.hpp"
#include "quillmark/core/io.hpp"
#include "quillmark/core/pipe.hpp"
#include "quillmark/job/page_geometry.hpp"
#include "quillmark/job/page_header.hpp"
#include "quillmark/pdfium/pdfium_binding.hpp"
#include "quillmark/pdfium/pdfium_document.hpp"
#include "quillmark/job/serve.hpp"
#include "quillmark/png/png_encoder.hpp"

namespace {

using namespace quillmark;
using Clock = std::chrono::steady_clock;

enum Stage : std::size_t {
  HashLibrary,
  ReadSource,
  HashSource,
  Bind,
  Open,
  LoadPage,
  Geometry,
  Render,
  PngLength,
  EncodeHeader,
  WriteOutput,
  Release,
  kStages,
};

constexpr std::array<std::string_view, kStages> kStageNames = {
    "open + hash library", "read source",      "hash source (BLAKE3)", "bind PDFium",
    "open document",     "load page",             "boxes + geometry", "render",               "PNG length",
    "encode header",     "encode PNG into a pipe", "release"};

using Times = std::array<double, kStages>;

// Times consecutive stages: each call to `done` closes the stage that began
// where the previous one ended.
class Stopwatch {
 public:
  explicit Stopwatch(Times& times) : times_(times), last_(Clock::now()) {}
  void done(Stage stage) {
    const auto now = Clock::now();
    times_[stage] = std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
  }

 private:
  Times& times_;
  Clock::time_point last_;
};

// The reading end of the pipe, drained as a parent would, on its own thread.
class Drain {
 public:
  explicit Drain(UniqueFd fd)
      : thread_([fd = std::move(fd)] {
          std::vector<char> buffer(1 << 20);
          while (::read(fd.get(), buffer.data(), buffer.size()) > 0) {
          }
        }) {}

 private:
  std::jthread thread_;
};

struct Job {
  std::string library_path;
  std::string pdf_path;
  std::uint32_t page = 0;
};

int fail(std::string_view stage, const std::string& why) {
  std::fprintf(stderr, "quillmark-stage-profile: %.*s failed: %s\n", static_cast<int>(stage.size()), stage.data(),
               why.c_str());
  return 1;
}

// One job, stage by stage; 0 or a failure status.
int run_job(const Job& job, Times& times, std::uint64_t& png_bytes, std::uint32_t& width, std::uint32_t& height) {
  Stopwatch watch(times);
  // As the job does it: opened once, hashed from a mapping, loaded from the
  // same descriptor.
  auto library = PdfiumLibraryFile::open(job.library_path);
  if (!library.has_value()) return fail(kStageNames[HashLibrary], describe(library.error()));
  auto library_digest = descriptor_digest_text(library->descriptor());
  if (!library_digest.has_value()) return fail(kStageNames[HashLibrary], describe(library_digest.error()));
  watch.done(HashLibrary);

  const int fd = ::open(job.pdf_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(kStageNames[ReadSource], "cannot open " + job.pdf_path);
  auto input = std::make_unique<FdReader>(UniqueFd(fd));
  auto source = read_capped(*input, contract::kSourceReadCap);
  input.reset();
  if (!source.has_value()) return fail(kStageNames[ReadSource], describe(source.error()));
  watch.done(ReadSource);
  std::string source_hash = digest_text(*source);
  watch.done(HashSource);

  auto instance = bind_pdfium(std::move(*library));
  if (!instance.has_value()) return fail(kStageNames[Bind], describe(JobError(instance.error())));
  watch.done(Bind);

  auto document = open_document(*instance, std::move(*source));
  if (!document.has_value()) return fail(kStageNames[Open], describe(JobError(document.error())));
  watch.done(Open);
  auto loaded = load_page(*document, static_cast<std::int32_t>(job.page - 1));
  if (!loaded.has_value()) return fail(kStageNames[LoadPage], describe(JobError(loaded.error())));
  ScopedPage page = std::move(*loaded);
  watch.done(LoadPage);

  const auto boxes = read_page_boxes(page.get());
  if (!boxes.has_value()) return fail(kStageNames[Geometry], describe(JobError(boxes.error())));
  auto geometry = derive_geometry(boxes->media, boxes->crop, pdfium().FPDFPage_GetRotation(page.get()));
  if (!geometry.has_value()) return fail(kStageNames[Geometry], describe(geometry.error()));
  watch.done(Geometry);

  PixelRoom room;
  auto rendered = render_page(page.get(), static_cast<std::int32_t>(geometry->pixel_width),
                              static_cast<std::int32_t>(geometry->pixel_height), &room);
  if (!rendered.has_value()) return fail(kStageNames[Render], describe(JobError(rendered.error())));
  ScopedBitmap bitmap = std::move(*rendered);
  watch.done(Render);
  width = static_cast<std::uint32_t>(pdfium().FPDFBitmap_GetWidth(bitmap.get()));
  height = static_cast<std::uint32_t>(pdfium().FPDFBitmap_GetHeight(bitmap.get()));
  geometry->pixel_width = width;
  geometry->pixel_height = height;

  const BitmapPixels pixels = bitmap_pixels(bitmap.get());
  const RgbaRows image{width, height, pixels.stride, pixels.first_row};
  auto length = quillmark::png_length(image);
  if (!length.has_value()) return fail(kStageNames[PngLength], describe(length.error()));
  png_bytes = *length;
  watch.done(PngLength);
  Bytes header = encode_header(
      {.version = 1, .source_hash = std::move(source_hash), .physical = job.page, .geometry = *geometry,
       .png_bytes = *length});
  watch.done(EncodeHeader);

  // The pipe and its reader are set up outside the timed stages.
  auto ends = make_cloexec_pipe();
  if (!ends.has_value()) return fail(kStageNames[WriteOutput], "no pipe");
  {
    Drain drain{std::move(ends->read_end)};
    FdWriter output{std::move(ends->write_end)};
    Clock::time_point start = Clock::now();
    auto written = write_page_output(output, header, image);
    const double write_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!written.has_value()) return fail(kStageNames[WriteOutput], describe(written.error()));
    times[WriteOutput] = write_ms;
  }  // closes the writing end, then joins the reader

  Stopwatch release(times);
  header = Bytes{};
  bitmap.reset();
  page.reset();
  document->close_document();
  release.done(Release);
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t m = values.size() / 2;
  return values.size() % 2 == 1 ? values[m] : (values[m - 1] + values[m]) / 2;
}

std::uint32_t number(std::string_view text) {
  std::uint32_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  return parsed.ec == std::errc{} && parsed.ptr == text.data() + text.size() ? value : 0;
}

}  // namespace

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This process's processor time so far: on a busy machine the wall time of a
// few milliseconds says more about the other processes than about this one.
double cpu_ms() {
  timespec now{};
  (void)::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

int time_load(const std::string& mode, const std::string& library_path) {
  const auto start = Clock::now();
  const double cpu_start = cpu_ms();
  if (mode == "--load-bare") {
    auto instance = bind_called_entries_unchecked(library_path);
    if (!instance.has_value()) return fail(kStageNames[Bind], describe(JobError(instance.error())));
    std::printf("%.3f %.3f\n", ms_since(start), cpu_ms() - cpu_start);
    return 0;
  }
  auto library = PdfiumLibraryFile::open(library_path);
  if (!library.has_value()) return fail(kStageNames[HashLibrary], describe(library.error()));
  auto digest = descriptor_digest_text(library->descriptor());
  if (!digest.has_value()) return fail(kStageNames[HashLibrary], describe(digest.error()));
  const double hash_ms = ms_since(start);
  const double hash_cpu = cpu_ms() - cpu_start;
  const auto bind_start = Clock::now();
  auto instance = bind_pdfium(std::move(*library));
  if (!instance.has_value()) return fail(kStageNames[Bind], describe(JobError(instance.error())));
  std::printf("%.3f %.3f %.3f %.3f\n", hash_ms, ms_since(bind_start), hash_cpu, cpu_ms() - cpu_start - hash_cpu);
  return 0;
}

int main(int argc, char** argv) {
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  if (args.size() == 3 && (std::string_view(args[1]) == "--load" || std::string_view(args[1]) == "--load-bare")) {
    return time_load(args[1], args[2]);
  }
  const Job job{args.size() > 1 ? args[1] : "", args.size() > 2 ? args[2] : "", args.size() > 3 ? number(args[3]) : 0};
  const std::uint32_t runs = args.size() > 4 ? number(args[4]) : 5;
  if (args.size() < 4 || args.size() > 5 || job.page == 0 || job.page > 2147483647u || runs == 0) {
    std::fprintf(stderr, "usage: quillmark-stage-profile <pdfium library> <pdf> <page, 1-based> [runs]\n");
    return 2;
  }

  std::vector<Times> all(runs);
  std::uint64_t png_length = 0;
  std::uint32_t width = 0, height = 0;
  for (Times& times : all) {
    times.fill(0);
    if (const int status = run_job(job, times, png_length, width, height); status != 0) return status;
  }

  const std::string name = std::filesystem::path(job.pdf_path).filename().string();
  std::printf("%s, page %u: %u x %u pixels, PNG %llu bytes\n", name.c_str(), job.page, width, height,
              static_cast<unsigned long long>(png_length));
  std::printf("%-22s %10s %12s\n", "stage", "run 1 ms", runs > 1 ? "later ms" : "");
  double first_total = 0, later_total = 0;
  for (std::size_t s = 0; s < kStages; ++s) {
    std::vector<double> later;
    for (std::size_t r = 1; r < all.size(); ++r) later.push_back(all[r][s]);
    first_total += all[0][s];
    std::printf("%-22.*s %10.2f", static_cast<int>(kStageNames[s].size()), kStageNames[s].data(), all[0][s]);
    if (!later.empty()) {
      const double m = median(later);
      later_total += m;
      std::printf(" %12.2f", m);
    }
    std::printf("\n");
  }
  std::printf("%-22s %10.2f", "total", first_total);
  if (runs > 1) std::printf(" %12.2f", later_total);
  std::printf("\n");
  if (runs > 1) std::printf("(later: median of runs 2 to %u, PDFium already bound)\n", runs);
  return 0;
}
