/* quillmark-client: renders PDF pages to PNG through confined worker
 * processes. Plain C; every object the library hands out is freed by its own
 * qm_*_free, and every call returns a qm_status, results coming through
 * out-parameters.
 *
 * Threads: a renderer may be used from any number of threads at once; one
 * limit on workers holds for all of them. The callback of qm_render_pages
 * runs on the thread that called it, one page at a time, and may call any
 * function here (qm_renderer_cancel included). Free a renderer only when no
 * call on it is in progress.
 *
 * Units: lengths in millipoints (1/1000 point, 1/72000 inch); pixels at
 * 96 per inch; pages counted from 1. */
#ifndef QUILLMARK_CLIENT_H
#define QUILLMARK_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUILLMARK_CLIENT_BUILDING)
#define QM_API __attribute__((visibility("default")))
#else
#define QM_API
#endif

typedef enum qm_status {
  QM_OK = 0,
  QM_INVALID_ARGUMENT = 1,
  QM_SOURCE_TOO_LARGE = 2,     /* the document is over 64 MiB */
  QM_LIBRARY_CHANGED = 3,      /* PDFium's digest is not the pinned one */
  QM_PASSWORD_REQUIRED = 4,    /* the document needs a password; none can be given */
  QM_NOT_A_PDF = 5,
  QM_DAMAGED = 6,              /* the document cannot be opened for another reason */
  QM_PAGE_OUT_OF_RANGE = 7,
  QM_PIXEL_LIMIT = 8,          /* the page would have more than 12,000,000 pixels */
  QM_UNSUPPORTED_PAGE = 9,     /* qm_page_refusal says why */
  QM_RENDER_FAILED = 10,       /* the job failed, cause unknown */
  QM_TIMED_OUT = 11,
  QM_OUT_OF_MEMORY = 12,
  QM_CRASHED = 13,             /* qm_page_signal, qm_page_crash_report */
  QM_INTERNAL_FAILURE = 14,    /* the worker's status 101; qm_page_crash_report when named */
  QM_BAD_ANSWER = 15,          /* status 0, but the answer failed the checks */
  QM_CANCELLED = 16,
  QM_CANNOT_START_WORKER = 17
} qm_status;

/* "QM_OK", "QM_PASSWORD_REQUIRED", ...; never NULL. */
QM_API const char* qm_status_name(qm_status status);

typedef struct qm_page qm_page;
/* Why the calling thread's last call that returns a qm_status did not
 * return QM_OK, as a failed page: qm_page_status, qm_page_message and the
 * other accessors below say why (the worker's signal, crash report and
 * standard error when a worker failed). NULL after QM_OK. It belongs to the
 * library and lives until the thread's next such call. */
QM_API const qm_page* qm_last_failure(void);

typedef struct qm_config qm_config;
typedef struct qm_renderer qm_renderer;
typedef struct qm_document qm_document;

/* A configuration: whatever is not set comes from the installed layout
 * around this library and the PDFium digest it was built with. */
QM_API qm_status qm_config_new(qm_config** out);
QM_API void qm_config_free(qm_config* config);
QM_API qm_status qm_config_set_page_worker(qm_config* config, const char* path);
QM_API qm_status qm_config_set_pdf_worker(qm_config* config, const char* path);
QM_API qm_status qm_config_set_engine_worker(qm_config* config, const char* path);
/* The PDFium library and its BLAKE3 digest, 64 lowercase hexadecimal characters. */
QM_API qm_status qm_config_set_pdfium(qm_config* config, const char* path, const char* digest);
/* Wall-clock limit per job (default 120000 ms). */
QM_API qm_status qm_config_set_time_limit_ms(qm_config* config, uint64_t ms);
/* Address space per worker (default 2 GiB); 0: none. */
QM_API qm_status qm_config_set_memory_limit(qm_config* config, uint64_t bytes);
/* Workers alive at once for the whole renderer; 0 (default): one per core. */
QM_API qm_status qm_config_set_workers(qm_config* config, unsigned count);
/* qm_render_pages renders a range through engine workers (each a share of
 * the range in one process, the time limit per page); nonzero: a page worker
 * for every page instead, isolation per page at the old cost. */
QM_API qm_status qm_config_set_page_worker_for_ranges(qm_config* config, int yes);
/* "NAME=value" for the workers' environment, which holds only HOME otherwise. */
QM_API qm_status qm_config_add_environment(qm_config* config, const char* entry);

/* Opens a renderer; config may be NULL for every default. PDFium is hashed
 * here, once: QM_LIBRARY_CHANGED when it is not the pinned build. */
QM_API qm_status qm_renderer_open(const qm_config* config, qm_renderer** out);
/* Cancels and waits for what is still running. */
QM_API void qm_renderer_free(qm_renderer* renderer);
/* From any thread: every call in progress returns QM_CANCELLED within
 * 100 ms, its workers killed and reaped. */
QM_API void qm_renderer_cancel(qm_renderer* renderer);

/* A document, read and hashed once; over 64 MiB is QM_SOURCE_TOO_LARGE.
 * From a descriptor: read to its end, and it stays the caller's. */
QM_API qm_status qm_document_open_path(const char* path, qm_document** out);
QM_API qm_status qm_document_open_fd(int fd, qm_document** out);
QM_API qm_status qm_document_open_bytes(const void* bytes, size_t size, qm_document** out);
QM_API void qm_document_free(qm_document* document);
/* Its BLAKE3 digest as 64 lowercase hex; lives as long as the document. */
QM_API const char* qm_document_source_hash(const qm_document* document);

/* The number of pages, through the pdf-worker. */
QM_API qm_status qm_page_count(qm_renderer* renderer, qm_document* document, uint32_t* count);

/* Renders one page; blocks. *out receives the page, rendered or failed,
 * whenever the status is not QM_INVALID_ARGUMENT; free it with qm_page_free. */
QM_API qm_status qm_render_page(qm_renderer* renderer, qm_document* document, uint32_t page, qm_page** out);

/* Called for each page as it finishes; `page` is lent for the call only. */
typedef void (*qm_page_callback)(void* user, const qm_page* page);
/* Pages first to last, as many at once as the renderer allows (through
 * engine workers unless the config says otherwise). Returns
 * QM_OK once every page had its callback, QM_CANCELLED when a cancel
 * stopped it (every page still has its callback). */
QM_API qm_status qm_render_pages(qm_renderer* renderer, qm_document* document, uint32_t first, uint32_t last,
                                 qm_page_callback callback, void* user);

/* A page's outcome. Strings and bytes live as long as the page. */
QM_API void qm_page_free(qm_page* page);
QM_API qm_status qm_page_status(const qm_page* page);
QM_API uint32_t qm_page_number(const qm_page* page);
/* The PNG, byte for byte the worker's; NULL and 0 for a failed page. */
QM_API void qm_page_png(const qm_page* page, const unsigned char** data, size_t* size);
/* The worker's header line (JSON, without its newline); "" for a failed page. */
QM_API const char* qm_page_header(const qm_page* page);
QM_API void qm_page_media_size(const qm_page* page, int64_t* width, int64_t* height);
QM_API void qm_page_crop(const qm_page* page, int64_t* x, int64_t* y, int64_t* width, int64_t* height);
QM_API uint32_t qm_page_rotation(const qm_page* page); /* clockwise degrees: 0, 90, 180, 270 */
QM_API void qm_page_pixel_size(const qm_page* page, uint32_t* width, uint32_t* height);
QM_API const char* qm_page_source_hash(const qm_page* page);
/* For a failed page: one line saying why ("needs a password"); "" otherwise. */
QM_API const char* qm_page_message(const qm_page* page);
/* QM_UNSUPPORTED_PAGE: the worker's refusal ("unsupported media origin"); "" otherwise. */
QM_API const char* qm_page_refusal(const qm_page* page);
/* QM_CRASHED: the signal that ended the worker; 0 otherwise. */
QM_API int qm_page_signal(const qm_page* page);
/* The crash report's path when the worker named one; NULL otherwise. */
QM_API const char* qm_page_crash_report(const qm_page* page);
/* The first 64 KiB of the worker's standard error, as written: escape its
 * control bytes before showing it to a person. */
QM_API void qm_page_worker_stderr(const qm_page* page, const char** data, size_t* size);

#ifdef __cplusplus
}
#endif

#endif
