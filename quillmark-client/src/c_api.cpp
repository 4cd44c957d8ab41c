// The C face: opaque handles over the C++ objects, statuses as values. No
// exception leaves here; an allocation that fails ends in the process's
// usual way, as it would in C.
#include "quillmark/client.h"

#include <memory>
#include <new>

#include "quillmark/client/client.hpp"

using namespace quillmark::client;

struct qm_config {
  Config config;
};
struct qm_renderer {
  Renderer renderer;
};
struct qm_document {
  Document document;
};
struct qm_page {
  qm_status status = QM_OK;
  std::uint32_t number = 0;
  RenderedPage rendered;  // when rendered
  Failure failure;        // when not
};

static_assert(static_cast<int>(Status::CannotStartWorker) == QM_CANNOT_START_WORKER);
static_assert(kStatusCount == QM_CANNOT_START_WORKER + 1);

namespace {

qm_status to_c(Status status) { return static_cast<qm_status>(status); }

qm_page* page_from(const PageResult& result) {
  auto* page = new qm_page;
  if (result.has_value()) {
    page->number = result->page;
    page->rendered = *result;
  } else {
    page->status = to_c(result.error().status);
    page->number = result.error().page;
    page->failure = result.error();
  }
  return page;
}

// Why the calling thread's last call that returns a status did not return
// QM_OK, as a page; empty after QM_OK.
thread_local std::unique_ptr<qm_page> last_failure;

qm_status failed(Failure failure) {
  auto page = std::make_unique<qm_page>();
  page->status = to_c(failure.status);
  page->number = failure.page;
  page->failure = std::move(failure);
  last_failure = std::move(page);
  return last_failure->status;
}
qm_status invalid(const char* why) { return failed(Failure{.status = Status::InvalidArgument, .message = why}); }
qm_status done() {
  last_failure.reset();
  return QM_OK;
}

qm_status set_path(qm_config* config, const char* path, void (Config::*setter)(std::string)) {
  if (config == nullptr || path == nullptr) return invalid("the config or the path is NULL");
  (config->config.*setter)(path);
  return done();
}

template <class Make>
qm_status open_document(qm_document** out, Make make) {
  if (out == nullptr) return invalid("out is NULL");
  *out = nullptr;
  auto document = make();
  if (!document.has_value()) return failed(std::move(document.error()));
  *out = new qm_document{std::move(*document)};
  return done();
}

}  // namespace

extern "C" {

const char* qm_status_name(qm_status status) {
  // The names are literals: their data ends in a NUL.
  return status_name(static_cast<Status>(status)).data();
}

qm_status qm_config_new(qm_config** out) {
  if (out == nullptr) return invalid("out is NULL");
  *out = new qm_config;
  return done();
}
const qm_page* qm_last_failure(void) { return last_failure.get(); }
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
qm_status qm_config_add_environment(qm_config* config, const char* entry) {
  if (config == nullptr || entry == nullptr) return invalid("the config or the entry is NULL");
  config->config.add_environment(entry);
  return done();
}

qm_status qm_renderer_open(const qm_config* config, qm_renderer** out) {
  if (out == nullptr) return invalid("out is NULL");
  *out = nullptr;
  auto renderer = Renderer::open(config != nullptr ? config->config : Config());
  if (!renderer.has_value()) return failed(std::move(renderer.error()));
  *out = new qm_renderer{std::move(*renderer)};
  return done();
}
void qm_renderer_free(qm_renderer* renderer) { delete renderer; }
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
  if (bytes == nullptr && size > 0) return invalid("the bytes are NULL");
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  return open_document(out, [&] { return Document::from_bytes({data, size}); });
}
void qm_document_free(qm_document* document) { delete document; }
const char* qm_document_source_hash(const qm_document* document) {
  return document != nullptr ? document->document.source_hash().c_str() : "";
}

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
  if (out != nullptr) *out = nullptr;
  if (renderer == nullptr || document == nullptr || out == nullptr) {
    return invalid("the renderer, the document or out is NULL");
  }
  if (page == 0) return invalid("pages are counted from 1");
  *out = page_from(renderer->renderer.render_page(document->document, page));
  if ((*out)->status == QM_OK) return done();
  return failed((*out)->failure);
}

qm_status qm_render_pages(qm_renderer* renderer, qm_document* document, uint32_t first, uint32_t last,
                          qm_page_callback callback, void* user) {
  if (renderer == nullptr || document == nullptr || callback == nullptr) {
    return invalid("the renderer, the document or the callback is NULL");
  }
  const auto ran = renderer->renderer.render_pages(document->document, first, last, [&](const PageResult& result) {
    qm_page* page = page_from(result);
    callback(user, page);
    delete page;
  });
  return ran.has_value() ? done() : failed(ran.error());
}

void qm_page_free(qm_page* page) { delete page; }
qm_status qm_page_status(const qm_page* page) { return page != nullptr ? page->status : QM_INVALID_ARGUMENT; }
uint32_t qm_page_number(const qm_page* page) { return page != nullptr ? page->number : 0; }
void qm_page_png(const qm_page* page, const unsigned char** data, size_t* size) {
  const bool rendered = page != nullptr && page->status == QM_OK;
  if (data != nullptr) {
    *data = rendered ? reinterpret_cast<const unsigned char*>(page->rendered.png.data()) : nullptr;
  }
  if (size != nullptr) *size = rendered ? page->rendered.png.size() : 0;
}
const char* qm_page_header(const qm_page* page) { return page != nullptr ? page->rendered.header.c_str() : ""; }
void qm_page_media_size(const qm_page* page, int64_t* width, int64_t* height) {
  if (width != nullptr) *width = page != nullptr ? page->rendered.geometry.media_width : 0;
  if (height != nullptr) *height = page != nullptr ? page->rendered.geometry.media_height : 0;
}
void qm_page_crop(const qm_page* page, int64_t* x, int64_t* y, int64_t* width, int64_t* height) {
  const Geometry none;
  const Geometry& g = page != nullptr ? page->rendered.geometry : none;
  if (x != nullptr) *x = g.crop_x;
  if (y != nullptr) *y = g.crop_y;
  if (width != nullptr) *width = g.crop_width;
  if (height != nullptr) *height = g.crop_height;
}
uint32_t qm_page_rotation(const qm_page* page) { return page != nullptr ? page->rendered.geometry.rotation_degrees : 0; }
void qm_page_pixel_size(const qm_page* page, uint32_t* width, uint32_t* height) {
  if (width != nullptr) *width = page != nullptr ? page->rendered.geometry.pixel_width : 0;
  if (height != nullptr) *height = page != nullptr ? page->rendered.geometry.pixel_height : 0;
}
const char* qm_page_source_hash(const qm_page* page) { return page != nullptr ? page->rendered.source_hash.c_str() : ""; }
const char* qm_page_message(const qm_page* page) { return page != nullptr ? page->failure.message.c_str() : ""; }
const char* qm_page_refusal(const qm_page* page) { return page != nullptr ? page->failure.refusal.c_str() : ""; }
int qm_page_signal(const qm_page* page) { return page != nullptr ? page->failure.signal : 0; }
const char* qm_page_crash_report(const qm_page* page) {
  return page != nullptr && !page->failure.crash_report.empty() ? page->failure.crash_report.c_str() : nullptr;
}
void qm_page_worker_stderr(const qm_page* page, const char** data, size_t* size) {
  if (data != nullptr) *data = page != nullptr ? page->failure.worker_stderr.data() : "";
  if (size != nullptr) *size = page != nullptr ? page->failure.worker_stderr.size() : 0;
}

}  // extern "C"
