// Renders PDF pages through confined worker processes, from inside an
// application: the parent's half of the workers' promise (starting them with
// limits, feeding and draining them, deadlines, the answer checks and the
// causes of failures) in one library. quillmark/client.h is the same as C.
//
// Threads: a Renderer may be used from any number of threads at once, and
// one limit on workers holds for all of them. Its children are owned by one
// event loop on a thread of the renderer's own. Callbacks of render_pages run
// on the thread that called render_pages, one at a time; they may call
// anything of this library, cancel included.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(QUILLMARK_CLIENT_BUILDING)
#define QUILLMARK_CLIENT_API __attribute__((visibility("default")))
#else
#define QUILLMARK_CLIENT_API
#endif

namespace quillmark::client {

// Every way a call ends; the C header lists the same values in this order.
enum class Status : std::uint8_t {
  Ok,
  InvalidArgument,
  SourceTooLarge,           // the document is over 64 MiB
  LibraryChanged,           // PDFium's digest is not the pinned one
  PasswordRequired,         // the document cannot be opened without a password
  NotAPdf,
  Damaged,                  // the document cannot be opened for another reason
  PageOutOfRange,
  PixelLimit,               // the page would have more than 12,000,000 pixels
  UnsupportedPage,          // the worker refuses the page; the refusal says why
  RenderFailed,             // the job failed, cause unknown
  TimedOut,
  OutOfMemory,
  Crashed,                  // ended by a signal
  InternalFailure,          // the worker's status 101
  BadAnswer,                // status 0, but the answer failed the checks
  Cancelled,
  CannotStartWorker,
  FormatNotBuilt,           // the image format's library is not in this build
  WriteFailed,              // a file could not be written whole
};
inline constexpr std::size_t kStatusCount = 20;

// "QM_OK", "QM_PASSWORD_REQUIRED", ...: the C names.
[[nodiscard]] QUILLMARK_CLIENT_API std::string_view status_name(Status status) noexcept;

// Why a worker refused a page, as a value; the C header lists the same
// values in this order. New ones may come at the end.
enum class Refusal : std::uint8_t {
  None,
  PixelLimit,
  UnsupportedMediaOrigin,
  InvalidPageSize,
  InvalidPoint,
  UnknownRotation,
  PageLoadFailed,
  BoxReadFailed,
  RenderFailed,     // PDFium gave no bitmap, or one that could not be read
  InvalidGeometry,  // the bitmap's size fails the checks
};
inline constexpr std::size_t kRefusalCount = 10;

// "pixel limit", "unsupported media origin", ...; "" for None.
[[nodiscard]] QUILLMARK_CLIENT_API std::string_view refusal_text(Refusal refusal) noexcept;

// Why a call failed, for a program and for a person.
struct Failure {
  Status status = Status::RenderFailed;
  std::uint32_t page = 0;              // the page it is about; 0 for the document
  std::string message;                 // one line, without the page number
  std::string refusal;                 // UnsupportedPage: the worker's refusal ("unsupported media origin")
  Refusal refusal_kind = Refusal::None;  // any refused page (PixelLimit, UnsupportedPage, some RenderFailed)
  std::uint32_t pixel_width = 0;       // PixelLimit: the size the page would have had
  std::uint32_t pixel_height = 0;
  int signal = 0;                      // Crashed: the signal that ended the worker
  std::string crash_report;            // Crashed, InternalFailure: the report's path when the worker named one
  std::string crash_folder;            // InternalFailure: where the worker's reports go
  std::string worker_stderr;           // the first 64 KiB the worker wrote there, as written
};

// A page's geometry as the worker's header gives it. Lengths are in
// millipoints (1/1000 of a point, 1/72000 inch); the crop is in the
// unrotated page's coordinates, from the media box's top-left corner, y
// downward. Pixels are at the resolution asked for (96 per inch unless the
// call said otherwise), sides swapped for 90 and 270 degrees.
struct Geometry {
  std::int64_t media_width = 0;
  std::int64_t media_height = 0;
  std::int64_t crop_x = 0;
  std::int64_t crop_y = 0;
  std::int64_t crop_width = 0;
  std::int64_t crop_height = 0;
  std::uint32_t rotation_degrees = 0;  // clockwise: 0, 90, 180 or 270
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

struct RenderedPage {
  std::uint32_t page = 0;     // 1-based
  std::string header;         // the worker's header line, without its newline
  std::string source_hash;    // BLAKE3 of the document, as 64 lowercase hex
  Geometry geometry;
  std::string png;            // the PNG, byte for byte the worker's
};

using PageResult = std::expected<RenderedPage, Failure>;

// As the last page of a range: the document's last page, counted by the
// pdf-worker once per document.
inline constexpr std::uint32_t kLastPage = 0;

// Stops the calls it is given to (RenderOptions::cancels), and only those,
// from any thread. Copies share one token; once cancelled it stays so.
class QUILLMARK_CLIENT_API CancelToken {
 public:
  CancelToken();
  void cancel();
  [[nodiscard]] bool cancelled() const;

  struct State;

 private:
  friend struct CancelAccess;  // the library's own files
  std::shared_ptr<State> state_;
};

// How a range is split into worker processes.
enum class Isolation : std::uint8_t {
  Default,   // the renderer's (Config::set_isolation)
  Document,  // engine workers, each rendering a share of the range in one process
  Page,      // a page worker for every page: isolation per page, at the old cost
};

// What one render call is given besides its pages. Render options to come
// are new members here, with defaults that keep today's output.
struct RenderOptions {
  Isolation isolation = Isolation::Default;
  // Pixels per inch, 1 to 9600; 0: 96. Each side is ceil(side × dpi / 72000)
  // pixels for a side in millipoints.
  std::uint32_t dpi = 0;
  // When both are set (1 to 65535), the largest size within fit_width by
  // fit_height pixels with the page's proportions, instead of a dpi.
  std::uint32_t fit_width = 0;
  std::uint32_t fit_height = 0;
  // The caller takes the pages in page order: engine workers are kept within
  // two turns of each other, so that few pages done early wait, in its
  // memory, for those before them. A page far slower than the rest then
  // holds the others back a little.
  bool in_page_order = false;
  // The call stops when any of these is cancelled: every page not yet
  // handed over gets its call as Cancelled, and the call returns Cancelled.
  std::vector<CancelToken> cancels;
};

// What a renderer is made with. Everything not set comes from the installed
// layout around this library (P/libexec/quillmark/ and P/lib/quillmark/) and
// the digest compiled into it.
class QUILLMARK_CLIENT_API Config {
 public:
  Config();
  void set_page_worker(std::string path) { page_worker_ = std::move(path); }
  void set_pdf_worker(std::string path) { pdf_worker_ = std::move(path); }
  void set_engine_worker(std::string path) { engine_worker_ = std::move(path); }
  // The PDFium library handed to the workers and its BLAKE3 digest (64 lowercase hex).
  void set_pdfium(std::string path, std::string digest) {
    pdfium_ = std::move(path);
    pdfium_digest_ = std::move(digest);
  }
  // Wall-clock limit per job, also each worker's CPU limit (whole seconds, rounded up).
  void set_time_limit_ms(std::uint64_t ms) { time_limit_ms_ = ms; }
  // Address space per worker; 0: none.
  void set_memory_limit(std::uint64_t bytes) { memory_limit_ = bytes; }
  // Workers alive at once, for every thread together; 0: one per core.
  void set_workers(unsigned count) { workers_ = count; }
  // render_pages uses engine workers, each rendering a share of the range in
  // one process; with this, a page worker for every page instead: isolation
  // per page, at the old cost.
  void set_page_worker_for_ranges(bool yes) { page_worker_for_ranges_ = yes; }
  // The same as a choice: Document (the default) or Page; Default leaves it.
  void set_isolation(Isolation isolation) {
    if (isolation != Isolation::Default) page_worker_for_ranges_ = isolation == Isolation::Page;
  }
  // "NAME=value" added to the workers' environment, which otherwise holds
  // only HOME (this process's). A HOME given here replaces it.
  void add_environment(std::string entry) { environment_.push_back(std::move(entry)); }

  const std::string& page_worker() const { return page_worker_; }
  const std::string& pdf_worker() const { return pdf_worker_; }
  const std::string& engine_worker() const { return engine_worker_; }
  const std::string& pdfium() const { return pdfium_; }
  const std::string& pdfium_digest() const { return pdfium_digest_; }
  std::uint64_t time_limit_ms() const { return time_limit_ms_; }
  std::uint64_t memory_limit() const { return memory_limit_; }
  unsigned workers() const { return workers_; }
  bool page_worker_for_ranges() const { return page_worker_for_ranges_; }
  Isolation isolation() const { return page_worker_for_ranges_ ? Isolation::Page : Isolation::Document; }
  const std::vector<std::string>& environment() const { return environment_; }

 private:
  std::string page_worker_, pdf_worker_, engine_worker_, pdfium_, pdfium_digest_;
  std::uint64_t time_limit_ms_;
  std::uint64_t memory_limit_;
  unsigned workers_ = 0;
  bool page_worker_for_ranges_ = false;
  std::vector<std::string> environment_;
};

struct DocumentState;

// One PDF, read and hashed once. Copies share the document.
class QUILLMARK_CLIENT_API Document {
 public:
  // Read once: every worker gets exactly the bytes hashed, whatever happens
  // to the file afterwards.
  [[nodiscard]] static std::expected<Document, Failure> from_path(const std::string& path);
  // Reads `fd` to its end; the descriptor stays the caller's.
  [[nodiscard]] static std::expected<Document, Failure> from_fd(int fd);
  [[nodiscard]] static std::expected<Document, Failure> from_bytes(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const std::string& source_hash() const;

  // The password every worker is given to open it (for this document and
  // every copy of it), from the calls that begin after this one: at most
  // 1024 bytes, no NUL, no newline; nothing for none. It goes to a worker on
  // its standard input only, and is overwritten in memory once the document
  // and every job given it are gone. InvalidArgument when it cannot be one.
  [[nodiscard]] std::expected<void, Failure> set_password(std::optional<std::string_view> password);

 private:
  friend struct DocumentAccess;  // the library's own files
  explicit Document(std::shared_ptr<DocumentState> state) : state_(std::move(state)) {}
  std::shared_ptr<DocumentState> state_;
};

struct RendererState;

class QUILLMARK_CLIENT_API Renderer {
 public:
  // Checks the configuration and hashes PDFium once: LibraryChanged when its
  // digest is not the pinned one.
  [[nodiscard]] static std::expected<Renderer, Failure> open(const Config& config);
  Renderer(Renderer&&) noexcept;
  Renderer& operator=(Renderer&&) noexcept;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  // Cancels what is still running, and waits until every worker is reaped.
  ~Renderer();

  // Through the pdf-worker, with the document's password.
  [[nodiscard]] std::expected<std::uint32_t, Failure> page_count(const Document& document);
  // One page (1-based); blocks. Through the page worker, unless the options
  // or the document's password ask for what only the engine worker does
  // (it then renders a range of one page).
  [[nodiscard]] PageResult render_page(const Document& document, std::uint32_t page);
  [[nodiscard]] PageResult render_page(const Document& document, std::uint32_t page, const RenderOptions& options);
  // Pages first to last, as many at once as the limit allows: a range of
  // more than one page through engine workers (each a share of the range,
  // with the time limit per page; a worker that dies or hangs on a page costs
  // that page, and a new worker takes the pages after it), unless the config
  // asks for a page worker per page (through one-page engine ranges when
  // the options or a password need the engine). `on_page` gets each page as it
  // finishes, in the order they finish, on this thread; the page is lent,
  // and its PNG's buffer is read into again for a later page.
  // Fails as a whole only with InvalidArgument, or Cancelled when a cancel
  // stopped it (every page still gets its call); with `last` kLastPage, also
  // as the document fails when it does not open, and PageOutOfRange when
  // `first` is past its end.
  [[nodiscard]] std::expected<void, Failure> render_pages(const Document& document, std::uint32_t first,
                                                          std::uint32_t last,
                                                          const std::function<void(const PageResult&)>& on_page);
  // The same with options: its isolation and resolution, and tokens that
  // stop this call alone (a callback may cancel one to stop its own call).
  [[nodiscard]] std::expected<void, Failure> render_pages(const Document& document, std::uint32_t first,
                                                          std::uint32_t last, const RenderOptions& options,
                                                          const std::function<void(const PageResult&)>& on_page);
  // The same, each page handed to `take_page` to own (moved, not lent): what
  // a caller that keeps pages uses, since a PNG is megabytes.
  [[nodiscard]] std::expected<void, Failure> render_pages_owned(const Document& document, std::uint32_t first,
                                                                std::uint32_t last, const RenderOptions& options,
                                                                const std::function<void(PageResult&&)>& take_page);
  // From any thread: every call in progress returns Cancelled, its workers
  // killed and reaped.
  void cancel();
  // Where the workers leave their crash reports; empty when HOME is not an
  // absolute path (they then leave none).
  [[nodiscard]] const std::string& crash_folder() const;

  // What the renderer was opened with, the defaults filled in.
  [[nodiscard]] const Config& config() const;

 private:
  friend struct RendererAccess;  // the library's own files
  explicit Renderer(std::unique_ptr<RendererState> state);
  std::unique_ptr<RendererState> state_;
};

// The pixels of a rendered page: 8-bit RGB rows, row y at
// bytes.get() + y * stride holding 3 * width bytes.
struct PagePixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::unique_ptr<std::uint8_t[]> bytes;
};

enum class ImageFormat : std::uint8_t {
  Png,        // lossless, compressed
  Jpeg,
  Webp,       // lossy unless `lossless`
  WorkerPng,  // the worker's PNG as it is: stored, not compressed; the fastest
};

// How a page is encoded; the defaults make a compressed PNG.
struct Encoding {
  ImageFormat format = ImageFormat::Png;
  std::uint32_t quality = 85;  // 1 to 100: JPEG and lossy WebP
  bool lossless = false;       // WebP
  bool gray = false;           // one 8-bit grey channel (not for WorkerPng)
  bool smallest = false;       // PNG and JPEG: smaller files, slower to write
};

// "png", "jpg" or "webp" (WorkerPng: "png").
[[nodiscard]] QUILLMARK_CLIENT_API std::string_view file_extension(ImageFormat format) noexcept;

// Whether this build encodes `format` (WorkerPng always).
[[nodiscard]] QUILLMARK_CLIENT_API bool built_in(ImageFormat format) noexcept;

// The page's pixels, copied once out of the worker's PNG. InvalidArgument
// for nothing to copy.
[[nodiscard]] QUILLMARK_CLIENT_API std::expected<PagePixels, Failure> page_pixels(const RenderedPage& page);
// The page as an image file's bytes. FormatNotBuilt for a format this build
// lacks, InvalidArgument for a quality out of range or a size the format
// cannot hold.
[[nodiscard]] QUILLMARK_CLIENT_API std::expected<std::vector<std::uint8_t>, Failure> encode_page(
    const RenderedPage& page, const Encoding& encoding = {});
// encode_page written to `path` whole: under a temporary name in the same
// folder, then renamed. WriteFailed names the path and the system's reason,
// and leaves `path` as it was.
[[nodiscard]] QUILLMARK_CLIENT_API std::expected<void, Failure> save_page(const RenderedPage& page,
                                                                         const Encoding& encoding,
                                                                         const std::string& path);

// `text` with every control byte (and DEL) written as \xNN, so that a
// worker's words cannot drive the terminal they are shown on.
[[nodiscard]] QUILLMARK_CLIENT_API std::string printable_text(std::string_view text);

}  // namespace quillmark::client
