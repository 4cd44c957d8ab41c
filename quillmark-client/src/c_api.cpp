// The C face: opaque handles over the C++ objects, statuses as values. No
// exception leaves here; an allocation that fails ends in the process's
// usual way, as it would in C.
#include "quillmark/client.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "page_buffers.hpp"
#include "page_images.hpp"
#include "quillmark/client/client.hpp"
#include "renderer_state.hpp"

using namespace quillmark::client;

// Wraps the C++ client in opaque structs that a C caller creates, passes around by pointer and
// frees. A config opens a renderer, and a renderer with a document makes pages. Each page handle
// points to one shared, reference-counted outcome, which holds either the rendered PNG and
// geometry or the failure, plus images built from the PNG on first request. Calls that do work end
// in done() or failed(), which set the calling thread's last failure and give the status to
// return; the plain page accessors leave it alone. Pointers into a page's data stay good while at
// least one handle on that outcome is left.
struct qm_config {
  Config config;
};
struct qm_renderer {
  Renderer renderer;
};
struct qm_document {
  Document document;
};
struct qm_cancel {
  CancelToken token;
};
// Plain values that options_from copies into a RenderOptions when a render call starts, so a
// setter called later does not change a render already under way. Resolution is either a dpi or a
// box to fit: each of the two setters zeroes the other's fields.
struct qm_options {
  Isolation isolation = Isolation::Default;
  // Borrowed: qm_options_free does not delete it, and each render call given these options reads
  // through it, so the cancel handle must outlive the last such call or be taken out with NULL
  // first.
  qm_cancel* cancel = nullptr;
  std::uint32_t dpi = 0;  // 0: 96
  std::uint32_t fit_width = 0, fit_height = 0;
  bool in_page_order = false;
};
struct qm_encoding {
  Encoding encoding;
};
namespace {
// What a page makes of its image on request, kept for the life of the page
// and shared by every handle on it: made once, whichever thread asks first.
struct PageImages {
  // Guards the making of `pixels`; a second thread that asks meanwhile waits for the first one's
  // result.
  std::once_flag pixels_once;
  // The empty Failure is a placeholder until the call under `pixels_once` replaces it, so read
  // this after that call or after seeing `pixels_ready` set.
  std::expected<PagePixels, Failure> pixels = std::unexpected(Failure{});
  std::atomic<bool> pixels_ready{false};  // `pixels` holds them, for readers outside the flag
  // Guards `encoded`, and stays held while an image is being encoded.
  std::mutex encoded_mutex;
  // Each encoding's bytes, made once; a map's values never move.
  using Key = std::tuple<ImageFormat, std::uint32_t, bool, bool, bool>;
  // Failures are stored as well as bytes: asking again with the same settings gives the same
  // failure without a second attempt.
  std::map<Key, std::expected<std::vector<std::uint8_t>, Failure>> encoded;
};
// One page's outcome. `status` tells which half counts: with QM_OK `rendered` is filled and
// `failure` is left at its defaults, otherwise the reverse. Handles share it as const, and it is
// not changed after it is built, except for the images made on request.
struct PageData {
  qm_status status = QM_OK;
  std::uint32_t number = 0;
  RenderedPage rendered;  // when rendered
  Failure failure;        // when not
  // Mutable because handles see the page as const while its images are filled in late; the once
  // flag and the mutex inside keep threads apart.
  mutable PageImages images;
  // Weak, so that a page kept after its renderer is freed does not hold the renderer's buffers
  // alive.
  std::weak_ptr<PageBuffers> buffers;  // the renderer's, which takes the PNG's room back

  PageData() = default;
  PageData(const PageData&) = delete;
  PageData& operator=(const PageData&) = delete;
  // Runs when the last handle lets go, so pointers given out by qm_page_png end here. If the
  // buffers are gone, or were never set, as for a page made by failed(), lock() gives null and the
  // PNG is freed like any string.
  ~PageData() {
    if (const auto kept = buffers.lock()) kept->give(std::move(rendered.png));
  }
};
// Stands in for a NULL page, so accessors need no branch of their own. Its status is the default
// QM_OK, which is why qm_page_status and qm_page_png test for NULL themselves.
const PageData kNoPage;
}  // namespace

// A handle on a page's outcome; qm_page_keep makes another on the same
// outcome, so that a page lent to a callback can be kept without a copy.
struct qm_page {
  std::shared_ptr<const PageData> data;
};

// The C and C++ enums are converted by number alone, so their values must agree. These checks pin
// chosen members and the counts: a status appended to one enum but not the other makes
// kStatusCount differ from QM_WRITE_FAILED + 1, and the build stops.
static_assert(static_cast<int>(Status::CannotStartWorker) == QM_CANNOT_START_WORKER);
static_assert(static_cast<int>(Status::FormatNotBuilt) == QM_FORMAT_NOT_BUILT);
static_assert(static_cast<int>(Status::WriteFailed) == QM_WRITE_FAILED);
static_assert(kStatusCount == QM_WRITE_FAILED + 1);
static_assert(static_cast<int>(ImageFormat::WorkerPng) == QM_FORMAT_WORKER_PNG);
static_assert(static_cast<int>(ImageFormat::Webp) == QM_FORMAT_WEBP);
static_assert(static_cast<int>(Refusal::InvalidGeometry) == QM_REFUSAL_INVALID_GEOMETRY);
static_assert(kRefusalCount == QM_REFUSAL_INVALID_GEOMETRY + 1);
static_assert(static_cast<int>(Isolation::Page) == QM_ISOLATION_PAGE);

namespace {

// A bare cast, which holds as long as the assertions above do.
qm_status to_c(Status status) { return static_cast<qm_status>(status); }

// Moved in: a page's PNG is megabytes. Its room goes back to the renderer
// that made it once the last handle on it is freed.
std::shared_ptr<const PageData> page_data(PageResult result, const qm_renderer& renderer) {
  // Built in place as non-const, because PageData cannot be copied, and turned into a pointer to
  // const on return.
  auto data = std::make_shared<PageData>();
  data->buffers = RendererAccess::state(renderer.renderer).page_buffers;
  if (result.has_value()) {
    // The number is read before the result is moved from on the next line; the failure branch
    // keeps the same order.
    data->number = result->page;
    data->rendered = std::move(*result);
  } else {
    data->status = to_c(result.error().status);
    data->number = result.error().page;
    data->failure = std::move(result.error());
  }
  return data;
}

// What the accessors read: an empty page for NULL.
const PageData& of(const qm_page* page) { return page != nullptr ? *page->data : kNoPage; }

// Why the calling thread's last call that returns a status did not return
// QM_OK, as a page; empty after QM_OK.
thread_local std::unique_ptr<qm_page> last_failure;

// Stores the failure as a page of its own, so that C callers read it with the same accessors as a
// rendered one. This replaces the thread's previous failure page: a pointer from an earlier
// qm_last_failure ends here, unless qm_page_keep made a separate handle on it. The status is
// returned so that callers can write `return failed(...)`.
qm_status failed(Failure failure) {
  auto data = std::make_shared<PageData>();
  data->status = to_c(failure.status);
  data->number = failure.page;
  data->failure = std::move(failure);
  last_failure = std::make_unique<qm_page>(qm_page{std::move(data)});
  return last_failure->data->status;
}
qm_status invalid(const char* why) { return failed(Failure{.status = Status::InvalidArgument, .message = why}); }
// Clearing on success makes qm_last_failure return NULL after QM_OK, rather than an older call's
// failure.
qm_status done() {
  last_failure.reset();
  return QM_OK;
}

// An enum value a C caller passed, as the integer it is: C++ may assume an
// enum holds only its listed range.
template <class Enum>
long long raw_value(Enum value) {
  // The bytes are copied instead of the enum being converted, and long long then keeps the sign of
  // the underlying type. A caller's -1 arrives as -1 if that type is signed and as 4294967295 if
  // it is a 32-bit unsigned one; the range checks refuse both.
  std::underlying_type_t<Enum> raw{};
  std::memcpy(&raw, &value, sizeof raw);
  return static_cast<long long>(raw);
}

// Gives nullopt for a number outside the listed range, so that the cast below sees valid values.
// QM_ISOLATION_PAGE + 1, for example, is refused.
std::optional<Isolation> isolation_from(qm_isolation isolation) {
  const long long raw = raw_value(isolation);
  if (raw < QM_ISOLATION_DEFAULT || raw > QM_ISOLATION_PAGE) return std::nullopt;
  return static_cast<Isolation>(raw);
}

// Builds the C++ options for one render call. NULL `options` leave the defaults, and `own` is a
// token belonging to the call itself, or null when it has none.
RenderOptions options_from(const qm_options* options, const CancelToken* own) {
  RenderOptions given;
  if (options != nullptr) {
    given.isolation = options->isolation;
    given.dpi = options->dpi;
    given.fit_width = options->fit_width;
    given.fit_height = options->fit_height;
    given.in_page_order = options->in_page_order;
    if (options->cancel != nullptr) given.cancels.push_back(options->cancel->token);
  }
  // Added beside the caller's token, not in place of it, so a call can carry both.
  if (own != nullptr) given.cancels.push_back(*own);
  return given;
}

// The shared body of the three worker path setters, which differ in the member function they pass.
// The path becomes a std::string before the setter runs, so the caller's buffer is not needed
// after the call.
qm_status set_path(qm_config* config, const char* path, void (Config::*setter)(std::string)) {
  if (config == nullptr || path == nullptr) return invalid("the config or the path is NULL");
  (config->config.*setter)(path);
  return done();
}

template <class Make>
qm_status open_document(qm_document** out, Make make) {
  // Checked before `make` runs, so no document is opened that could not be handed back.
  if (out == nullptr) return invalid("out is NULL");
  *out = nullptr;
  auto document = make();
  // `*out` was set to NULL above, so a failed open leaves the caller nothing to free.
  if (!document.has_value()) return failed(std::move(document.error()));
  *out = new qm_document{std::move(*document)};
  return done();
}

// The page's pixels, made on the first call for any handle on it.
const std::expected<PagePixels, Failure>& pixels_of(const PageData& page) {
  PageImages& images = page.images;
  // A failure is kept like a success: page_pixels is not tried again for this page once it has
  // returned.
  std::call_once(images.pixels_once, [&] {
    images.pixels = page_pixels(page.rendered);
    // Set last, and on success alone. The release store pairs with the acquire load in encoded_of,
    // which reads `pixels` without passing through the once flag.
    if (images.pixels.has_value()) images.pixels_ready.store(true, std::memory_order_release);
  });
  return images.pixels;
}

// `page`'s image in `encoding`, made once for the page. The pixels are used
// when the page already holds them; otherwise they live only while encoding.
const std::expected<std::vector<std::uint8_t>, Failure>& encoded_of(const PageData& page, const Encoding& encoding) {
  PageImages& images = page.images;
  // Every setting that changes the bytes has to be in the key, or two different encodings would
  // share one entry. WebP at quality 80 and at quality 90 are two entries.
  const PageImages::Key key{encoding.format, encoding.quality, encoding.lossless, encoding.gray, encoding.smallest};
  // Held across the encoding itself: a second thread wanting the same image waits and then finds
  // it made. Different encodings of one page therefore run one after another, while other pages
  // have their own mutex.
  std::lock_guard lock(images.encoded_mutex);
  if (const auto found = images.encoded.find(key); found != images.encoded.end()) return found->second;
  // Does not wait for pixels that another thread is still making: until the ready flag is set,
  // encode_page works from the rendered page instead.
  std::expected<std::vector<std::uint8_t>, Failure> made =
      images.pixels_ready.load(std::memory_order_acquire)
          ? detail::encode_rows(detail::rows_of(*images.pixels), encoding, page.number)
          : encode_page(page.rendered, encoding);
  // The key cannot have appeared since the search, as the lock is still held. The returned
  // reference stays valid after the lock is released, until the page's data is destroyed.
  return images.encoded.emplace(key, std::move(made)).first->second;
}

qm_status image_failed(Failure failure) { return failed(std::move(failure)); }

// A rendered page, or why there is none to take an image of.
const PageData* rendered_page(const qm_page* page) {
  if (page == nullptr) {
    invalid("the page is NULL");
    return nullptr;
  }
  if (page->data->status != QM_OK) {
    // The status is InvalidArgument, not the one the page failed with, which qm_page_status still
    // gives. Either way a null return means the thread's last failure is set, and callers rely on
    // that when they return its status.
    failed(Failure{.status = Status::InvalidArgument,
                   .page = page->data->number,
                   .message = "the page did not render, so it has no image"});
    return nullptr;
  }
  return page->data.get();
}

}  // namespace

extern "C" {

uint32_t qm_version(void) { return QM_VERSION; }

const char* qm_status_name(qm_status status) {
  // Compared before the cast: Status is narrower.
  const long long value = raw_value(status);
  if (value < 0 || value >= static_cast<long long>(kStatusCount)) return "QM_UNKNOWN_STATUS";
  // The names are literals: their data ends in a NUL.
  return status_name(static_cast<Status>(value)).data();
}

const char* qm_refusal_text(qm_refusal refusal) {
  const long long value = raw_value(refusal);
  // 0 gets the empty text along with numbers outside the list, unlike qm_status_name, where 0 is a
  // status with a name.
  if (value <= 0 || value >= static_cast<long long>(kRefusalCount)) return "";
  return refusal_text(static_cast<Refusal>(value)).data();
}

qm_status qm_config_new(qm_config** out) {
  if (out == nullptr) return invalid("out is NULL");
  *out = new qm_config;
  return done();
}
// Lent, not given: the thread's storage owns the page, so it must not go to qm_page_free. It lasts
// until this thread's next call that ends in done() or failed(); qm_page_keep makes a handle that
// outlasts that.
const qm_page* qm_last_failure(void) { return last_failure.get(); }
// Deleting a null pointer does nothing, so NULL is accepted here and in the other free functions.
void qm_config_free(qm_config* config) { delete config; }
qm_status qm_config_set_page_worker(qm_config* config, const char* path) {
  return set_path(config, path, &Config::set_page_worker);
}
qm_status qm_config_set_pdf_worker(qm_config* config, const char* path) {
  return set_path(config, path, &Config::set_pdf_worker);
}
qm_status qm_config_set_engine_worker(qm_config* config, const char* path) {
  return set_path(config, path, &Config::set_engine_worker);
}
qm_status qm_config_set_pdfium(qm_config* config, const char* path, const char* digest) {
  if (config == nullptr || path == nullptr || digest == nullptr) return invalid("the config, path or digest is NULL");
  config->config.set_pdfium(path, digest);
  return done();
}
// 0 is refused here, whereas the memory limit and worker count setters below pass on whatever
// number they get.
qm_status qm_config_set_time_limit_ms(qm_config* config, uint64_t ms) {
  if (config == nullptr || ms == 0) return invalid("the config is NULL or the time limit 0");
  config->config.set_time_limit_ms(ms);
  return done();
}
qm_status qm_config_set_memory_limit(qm_config* config, uint64_t bytes) {
  if (config == nullptr) return invalid("the config is NULL");
  config->config.set_memory_limit(bytes);
  return done();
}
qm_status qm_config_set_workers(qm_config* config, unsigned count) {
  if (config == nullptr) return invalid("the config is NULL");
  config->config.set_workers(count);
  return done();
}
qm_status qm_config_set_page_worker_for_ranges(qm_config* config, int yes) {
  if (config == nullptr) return invalid("the config is NULL");
  config->config.set_page_worker_for_ranges(yes != 0);
  return done();
}
qm_status qm_config_set_isolation(qm_config* config, qm_isolation isolation) {
  const auto chosen = isolation_from(isolation);
  if (config == nullptr || !chosen.has_value()) return invalid("the config is NULL or the isolation not one listed");
  config->config.set_isolation(*chosen);
  return done();
}
qm_status qm_config_add_environment(qm_config* config, const char* entry) {
  if (config == nullptr || entry == nullptr) return invalid("the config or the entry is NULL");
  config->config.add_environment(entry);
  return done();
}

qm_status qm_renderer_open(const qm_config* config, qm_renderer** out) {
  if (out == nullptr) return invalid("out is NULL");
  *out = nullptr;
  // Both arms yield a temporary Config, a copy of the caller's or a default one for NULL, so the
  // caller's config can be changed or freed once this returns.
  auto renderer = Renderer::open(config != nullptr ? config->config : Config());
  if (!renderer.has_value()) return failed(std::move(renderer.error()));
  *out = new qm_renderer{std::move(*renderer)};
  return done();
}
void qm_renderer_free(qm_renderer* renderer) { delete renderer; }
const char* qm_renderer_crash_folder(const qm_renderer* renderer) {
  return renderer != nullptr ? renderer->renderer.crash_folder().c_str() : "";
}

qm_status qm_cancel_new(qm_cancel** out) {
  if (out == nullptr) return invalid("out is NULL");
  *out = new qm_cancel;
  return done();
}
void qm_cancel_free(qm_cancel* cancel) { delete cancel; }
void qm_cancel_trigger(qm_cancel* cancel) {
  if (cancel != nullptr) cancel->token.cancel();
}

qm_status qm_options_new(qm_options** out) {
  if (out == nullptr) return invalid("out is NULL");
  *out = new qm_options;
  return done();
}
void qm_options_free(qm_options* options) { delete options; }
qm_status qm_options_set_isolation(qm_options* options, qm_isolation isolation) {
  const auto chosen = isolation_from(isolation);
  if (options == nullptr || !chosen.has_value()) return invalid("the options are NULL or the isolation not one listed");
  options->isolation = *chosen;
  return done();
}
qm_status qm_options_set_dpi(qm_options* options, uint32_t dpi) {
  // 0 is refused although the field uses it for the default of 96, so this setter cannot restore
  // the default.
  if (options == nullptr || dpi < 1 || dpi > 9600) return invalid("the options are NULL or the dpi not 1 to 9600");
  options->dpi = dpi;
  // The last size setter wins: after a fit of 800 by 600, setting 300 dpi leaves dpi 300 and a box
  // of 0 by 0.
  options->fit_width = options->fit_height = 0;
  return done();
}
qm_status qm_options_set_fit(qm_options* options, uint32_t width, uint32_t height) {
  if (options == nullptr || width < 1 || height < 1 || width > 65535 || height > 65535) {
    return invalid("the options are NULL or a side of the box not 1 to 65535");
  }
  options->fit_width = width;
  options->fit_height = height;
  // The reverse of qm_options_set_dpi: a dpi set earlier is dropped in favour of the box.
  options->dpi = 0;
  return done();
}
qm_status qm_options_set_in_page_order(qm_options* options, int in_page_order) {
  if (options == nullptr) return invalid("the options are NULL");
  options->in_page_order = in_page_order != 0;
  return done();
}
qm_status qm_options_set_cancel(qm_options* options, qm_cancel* cancel) {
  if (options == nullptr) return invalid("the options are NULL");
  // Stores the pointer alone; NULL removes a cancel handle set before.
  options->cancel = cancel;
  return done();
}
void qm_renderer_cancel(qm_renderer* renderer) {
  if (renderer != nullptr) renderer->renderer.cancel();
}

qm_status qm_document_open_path(const char* path, qm_document** out) {
  if (path == nullptr) return invalid("the path is NULL");
  return open_document(out, [&] { return Document::from_path(path); });
}
qm_status qm_document_open_fd(int fd, qm_document** out) {
  return open_document(out, [&] { return Document::from_fd(fd); });
}
qm_status qm_document_open_bytes(const void* bytes, size_t size, qm_document** out) {
  // NULL with size 0 passes, so empty input reaches Document::from_bytes, which decides its
  // outcome.
  if (bytes == nullptr && size > 0) return invalid("the bytes are NULL");
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  return open_document(out, [&] { return Document::from_bytes({data, size}); });
}
void qm_document_free(qm_document* document) { delete document; }
qm_status qm_document_set_password(qm_document* document, const char* password) {
  if (document == nullptr) return invalid("the document is NULL");
  // NULL passes nullopt, meaning no password, while "" passes a password of length zero.
  const auto set = document->document.set_password(password != nullptr ? std::optional<std::string_view>(password)
                                                                        : std::nullopt);
  return set.has_value() ? done() : failed(set.error());
}
const char* qm_document_source_hash(const qm_document* document) {
  return document != nullptr ? document->document.source_hash().c_str() : "";
}

// `*count` is written on success alone; on a failure the caller's variable keeps its old value.
qm_status qm_page_count(qm_renderer* renderer, qm_document* document, uint32_t* count) {
  if (renderer == nullptr || document == nullptr || count == nullptr) {
    return invalid("the renderer, the document or count is NULL");
  }
  const auto counted = renderer->renderer.page_count(document->document);
  if (!counted.has_value()) return failed(std::move(counted.error()));
  *count = *counted;
  return done();
}

qm_status qm_render_page(qm_renderer* renderer, qm_document* document, uint32_t page, qm_page** out) {
  return qm_render_page_with(renderer, document, page, nullptr, out);
}

qm_status qm_render_page_with(qm_renderer* renderer, qm_document* document, uint32_t page, const qm_options* options,
                              qm_page** out) {
  // Cleared ahead of the checks, so that an argument error leaves NULL rather than whatever the
  // caller's variable held.
  if (out != nullptr) *out = nullptr;
  if (renderer == nullptr || document == nullptr || out == nullptr) {
    return invalid("the renderer, the document or out is NULL");
  }
  if (page == 0) return invalid("pages are counted from 1");
  *out = new qm_page{page_data(renderer->renderer.render_page(document->document, page, options_from(options, nullptr)), *renderer)};
  // A page that failed to render is still handed out in `*out`, with its message, refusal or crash
  // details, and the caller must free it. The same failure is copied into the thread's last
  // failure. Argument errors above leave `*out` NULL instead.
  if ((*out)->data->status == QM_OK) return done();
  return failed((*out)->data->failure);
}

qm_status qm_render_pages(qm_renderer* renderer, qm_document* document, uint32_t first, uint32_t last,
                          qm_page_callback callback, void* user) {
  if (renderer == nullptr || document == nullptr || callback == nullptr) {
    return invalid("the renderer, the document or the callback is NULL");
  }
  // The status returned is that of the whole run. The outcome of a single page, failed or not,
  // reaches the callback as a qm_page.
  const auto ran =
      renderer->renderer.render_pages_owned(document->document, first, last, {}, [&](PageResult&& result) {
        // The handle lives on the stack for one callback, so the callback must not free it or
        // store its address; qm_page_keep gives it a handle of its own. The result is moved in, so
        // the PNG is not copied.
        const qm_page page{page_data(std::move(result), *renderer)};
        callback(user, &page);
      });
  return ran.has_value() ? done() : failed(ran.error());
}

qm_status qm_render_pages_with(qm_renderer* renderer, qm_document* document, uint32_t first, uint32_t last,
                               const qm_options* options, qm_page_handler handler, void* user) {
  if (renderer == nullptr || document == nullptr || handler == nullptr) {
    return invalid("the renderer, the document or the handler is NULL");
  }
  // The handler's own stop: this call's token, no other call's.
  CancelToken own;
  const auto ran = renderer->renderer.render_pages_owned(
      document->document, first, last, options_from(options, &own), [&](PageResult&& result) {
        const qm_page page{page_data(std::move(result), *renderer)};
        // A nonzero return triggers this call's own token and leaves the caller's qm_cancel
        // untouched, so that one can still serve other calls.
        if (handler(user, &page) != 0) own.cancel();
      });
  return ran.has_value() ? done() : failed(ran.error());
}

// Drops one handle. The data goes with the last one, so freeing a page does not disturb handles
// made from it by qm_page_keep.
void qm_page_free(qm_page* page) { delete page; }
// Makes a new handle on the same data, to be freed separately; the cost is a reference count,
// whatever the size of the PNG.
qm_page* qm_page_keep(const qm_page* page) { return page != nullptr ? new qm_page{page->data} : nullptr; }
qm_status qm_page_status(const qm_page* page) { return page != nullptr ? page->data->status : QM_INVALID_ARGUMENT; }
uint32_t qm_page_number(const qm_page* page) { return of(page).number; }
void qm_page_png(const qm_page* page, const unsigned char** data, size_t* size) {
  const PageData& p = of(page);
  const bool rendered = page != nullptr && p.status == QM_OK;
  if (data != nullptr) *data = rendered ? reinterpret_cast<const unsigned char*>(p.rendered.png.data()) : nullptr;
  if (size != nullptr) *size = rendered ? p.rendered.png.size() : 0;
}
const char* qm_page_header(const qm_page* page) { return of(page).rendered.header.c_str(); }
// Here and in the other size accessors, an output pointer may be NULL when the caller does not
// want that value.
void qm_page_media_size(const qm_page* page, int64_t* width, int64_t* height) {
  if (width != nullptr) *width = of(page).rendered.geometry.media_width;
  if (height != nullptr) *height = of(page).rendered.geometry.media_height;
}
void qm_page_crop(const qm_page* page, int64_t* x, int64_t* y, int64_t* width, int64_t* height) {
  const Geometry& g = of(page).rendered.geometry;
  if (x != nullptr) *x = g.crop_x;
  if (y != nullptr) *y = g.crop_y;
  if (width != nullptr) *width = g.crop_width;
  if (height != nullptr) *height = g.crop_height;
}
uint32_t qm_page_rotation(const qm_page* page) { return of(page).rendered.geometry.rotation_degrees; }
void qm_page_pixel_size(const qm_page* page, uint32_t* width, uint32_t* height) {
  if (width != nullptr) *width = of(page).rendered.geometry.pixel_width;
  if (height != nullptr) *height = of(page).rendered.geometry.pixel_height;
}
const char* qm_page_source_hash(const qm_page* page) { return of(page).rendered.source_hash.c_str(); }
const char* qm_page_message(const qm_page* page) { return of(page).failure.message.c_str(); }
const char* qm_page_refusal(const qm_page* page) { return of(page).failure.refusal.c_str(); }
qm_refusal qm_page_refusal_code(const qm_page* page) {
  // The cast relies on Refusal and qm_refusal having the same numbering, which the assertions near
  // the top pin at the last value and the count.
  return static_cast<qm_refusal>(of(page).failure.refusal_kind);
}
void qm_page_refused_pixel_size(const qm_page* page, uint32_t* width, uint32_t* height) {
  const Failure& f = of(page).failure;
  if (width != nullptr) *width = f.pixel_width;
  if (height != nullptr) *height = f.pixel_height;
}
int qm_page_signal(const qm_page* page) { return of(page).failure.signal; }
const char* qm_page_crash_report(const qm_page* page) {
  const std::string& report = of(page).failure.crash_report;
  // No report is told by NULL here, and no folder likewise below, whereas qm_page_message and
  // qm_page_refusal return an empty string.
  return report.empty() ? nullptr : report.c_str();
}
const char* qm_page_crash_folder(const qm_page* page) {
  const std::string& folder = of(page).failure.crash_folder;
  return folder.empty() ? nullptr : folder.c_str();
}
qm_status qm_page_pixels(const qm_page* page, const unsigned char** rows, size_t* stride, uint32_t* width,
                         uint32_t* height) {
  // The outputs are cleared before anything can fail, so that every error return leaves NULL and
  // zeros.
  if (rows != nullptr) *rows = nullptr;
  if (stride != nullptr) *stride = 0;
  if (width != nullptr) *width = 0;
  if (height != nullptr) *height = 0;
  if (rows == nullptr || stride == nullptr || width == nullptr || height == nullptr) {
    return invalid("rows, stride, width or height is NULL");
  }
  const PageData* data = rendered_page(page);
  // rendered_page has just set the last failure on this thread, so the pointer is not null.
  if (data == nullptr) return last_failure->data->status;
  const auto& pixels = pixels_of(*data);
  if (!pixels.has_value()) return image_failed(pixels.error());
  *rows = pixels->bytes.get();
  *stride = pixels->stride;
  *width = pixels->width;
  *height = pixels->height;
  return done();
}

qm_status qm_encoding_new(qm_encoding** out) {
  if (out == nullptr) return invalid("out is NULL");
  *out = new qm_encoding;
  return done();
}
void qm_encoding_free(qm_encoding* encoding) { delete encoding; }
qm_status qm_encoding_set_format(qm_encoding* encoding, qm_format format) {
  const long long raw = raw_value(format);
  // Compared as an integer before the cast, so that `format` holds a listed value.
  if (encoding == nullptr || raw < QM_FORMAT_PNG || raw > QM_FORMAT_WORKER_PNG) {
    return invalid("the encoding is NULL or the format not one listed");
  }
  encoding->encoding.format = static_cast<ImageFormat>(raw);
  return done();
}
qm_status qm_encoding_set_quality(qm_encoding* encoding, uint32_t quality) {
  if (encoding == nullptr || quality < 1 || quality > 100) return invalid("the encoding is NULL or the quality not 1 to 100");
  encoding->encoding.quality = quality;
  return done();
}
qm_status qm_encoding_set_lossless(qm_encoding* encoding, int yes) {
  if (encoding == nullptr) return invalid("the encoding is NULL");
  encoding->encoding.lossless = yes != 0;
  return done();
}
qm_status qm_encoding_set_gray(qm_encoding* encoding, int yes) {
  if (encoding == nullptr) return invalid("the encoding is NULL");
  encoding->encoding.gray = yes != 0;
  return done();
}
qm_status qm_encoding_set_smallest(qm_encoding* encoding, int yes) {
  if (encoding == nullptr) return invalid("the encoding is NULL");
  encoding->encoding.smallest = yes != 0;
  return done();
}

// Lends the encoded bytes: they belong to the page's data, must not be freed by the caller, and
// stay until the last handle on the page is freed. Repeating the call with the same settings
// returns the same bytes.
qm_status qm_page_encode(const qm_page* page, const qm_encoding* encoding, const unsigned char** data, size_t* size) {
  if (data != nullptr) *data = nullptr;
  if (size != nullptr) *size = 0;
  if (data == nullptr || size == nullptr) return invalid("data or size is NULL");
  const PageData* rendered = rendered_page(page);
  if (rendered == nullptr) return last_failure->data->status;
  // NULL means the default encoding. The settings are copied, so the rest of the call works from
  // one fixed set.
  const Encoding chosen = encoding != nullptr ? encoding->encoding : Encoding{};
  // Done before the cache is touched, so a refused encoding costs no work and leaves no entry in
  // it.
  if (auto checked = detail::check_encoding(chosen, rendered->number); !checked.has_value()) {
    return image_failed(checked.error());
  }
  // The worker's PNG is already in the page, so it is lent directly instead of being stored a
  // second time in the map.
  if (chosen.format == ImageFormat::WorkerPng) {
    *data = reinterpret_cast<const unsigned char*>(rendered->rendered.png.data());
    *size = rendered->rendered.png.size();
    return done();
  }
  const auto& encoded = encoded_of(*rendered, chosen);
  if (!encoded.has_value()) return image_failed(encoded.error());
  *data = encoded->data();
  *size = encoded->size();
  return done();
}

qm_status qm_page_save(const qm_page* page, const qm_encoding* encoding, const char* path) {
  if (path == nullptr) return invalid("the path is NULL");
  const PageData* rendered = rendered_page(page);
  if (rendered == nullptr) return last_failure->data->status;
  const Encoding chosen = encoding != nullptr ? encoding->encoding : Encoding{};
  // Saved without keeping the bytes: the page holds only what was asked of it.
  const auto saved = save_page(rendered->rendered, chosen, path);
  return saved.has_value() ? done() : image_failed(saved.error());
}

// Comes with a size because a worker's raw output may contain NUL bytes, at which a C string would
// appear to end.
void qm_page_worker_stderr(const qm_page* page, const char** data, size_t* size) {
  if (data != nullptr) *data = of(page).failure.worker_stderr.data();
  if (size != nullptr) *size = of(page).failure.worker_stderr.size();
}

}  // extern "C"
