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
 * 96 per inch unless the call's options say otherwise; pages counted from 1.
 *
 * Growth: a call, once here, keeps its signature and its behaviour; what is
 * new comes as new calls, new enum values at the end of their lists, and
 * new setters on qm_config and qm_options. */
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

/* The version of this header. The library's shared object keeps its major
 * in its name (libquillmark-client.so.MAJOR); a minor adds calls. */
#define QM_VERSION_MAJOR 0
#define QM_VERSION_MINOR 3
#define QM_VERSION_PATCH 0
#define QM_VERSION ((QM_VERSION_MAJOR << 16) | (QM_VERSION_MINOR << 8) | QM_VERSION_PATCH)

/* The version of the library loaded, as QM_VERSION: a caller built with a
 * newer header than the library it runs with may check it before calling
 * what that library lacks. */
QM_API uint32_t qm_version(void);

typedef enum qm_status {
  QM_OK = 0,
  QM_INVALID_ARGUMENT = 1,
  QM_SOURCE_TOO_LARGE = 2,     /* the document is over 64 MiB */
  QM_LIBRARY_CHANGED = 3,      /* PDFium's digest is not the pinned one */
  QM_PASSWORD_REQUIRED = 4,    /* the document needs a password, or another one */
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
  QM_CANNOT_START_WORKER = 17,
  QM_FORMAT_NOT_BUILT = 18,    /* the format's library is not in this build; the message names the format */
  QM_WRITE_FAILED = 19         /* a file could not be written whole; the message names path and reason */
} qm_status;

/* "QM_OK", "QM_PASSWORD_REQUIRED", ...; "QM_UNKNOWN_STATUS" for a value
 * outside the list; never NULL. */
QM_API const char* qm_status_name(qm_status status);

/* Why a worker refused a page; the text is qm_refusal_text's. */
typedef enum qm_refusal {
  QM_REFUSAL_NONE = 0,
  QM_REFUSAL_PIXEL_LIMIT = 1,             /* QM_PIXEL_LIMIT; the rest of these, QM_UNSUPPORTED_PAGE */
  QM_REFUSAL_UNSUPPORTED_MEDIA_ORIGIN = 2,
  QM_REFUSAL_INVALID_PAGE_SIZE = 3,
  QM_REFUSAL_INVALID_POINT = 4,
  QM_REFUSAL_UNKNOWN_ROTATION = 5,
  QM_REFUSAL_PAGE_LOAD_FAILED = 6,
  QM_REFUSAL_BOX_READ_FAILED = 7,
  QM_REFUSAL_RENDER_FAILED = 8,           /* QM_RENDER_FAILED: PDFium gave no usable bitmap */
  QM_REFUSAL_INVALID_GEOMETRY = 9         /* QM_RENDER_FAILED: the bitmap's size fails the checks */
} qm_refusal;

/* "pixel limit", "unsupported media origin", ...; "" for QM_REFUSAL_NONE
 * or a value outside the list; never NULL. */
QM_API const char* qm_refusal_text(qm_refusal refusal);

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

/* How a range is split into worker processes. */
typedef enum qm_isolation {
  QM_ISOLATION_DEFAULT = 0,   /* qm_options: the renderer's; qm_config: leaves it as it is */
  QM_ISOLATION_DOCUMENT = 1,  /* engine workers, each a share of the range in one process (the default) */
  QM_ISOLATION_PAGE = 2       /* a page worker for every page: isolation per page, at the old cost */
} qm_isolation;
/* The same choice as qm_config_set_page_worker_for_ranges, by name. */
QM_API qm_status qm_config_set_isolation(qm_config* config, qm_isolation isolation);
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
/* Where the workers leave their crash reports ($HOME/.quillmark/diagnostics/crashes);
 * "" when HOME is not an absolute path. Lives as long as the renderer. */
QM_API const char* qm_renderer_crash_folder(const qm_renderer* renderer);

/* A cancel for the calls it is given to (qm_options_set_cancel), and only
 * those: from any thread, any number of times, each such call in progress
 * or to come returns QM_CANCELLED within 100 ms, its workers killed and
 * reaped, while other calls go on. What a binding calls on Ctrl-C. Free it
 * only when no call that was given it is in progress. */
typedef struct qm_cancel qm_cancel;
QM_API qm_status qm_cancel_new(qm_cancel** out);
QM_API void qm_cancel_free(qm_cancel* cancel);
QM_API void qm_cancel_trigger(qm_cancel* cancel);

/* What one render call is given besides its pages; NULL for every default.
 * Read when the call begins: it may be changed or freed once the call has
 * begun. Render options to come are new setters here. */
typedef struct qm_options qm_options;
QM_API qm_status qm_options_new(qm_options** out);
QM_API void qm_options_free(qm_options* options);
/* Default: QM_ISOLATION_DEFAULT, the renderer's. */
QM_API qm_status qm_options_set_isolation(qm_options* options, qm_isolation isolation);
/* NULL: none (the default). */
QM_API qm_status qm_options_set_cancel(qm_options* options, qm_cancel* cancel);
/* Pixels per inch, 1 to 9600 (default 96): each side of the page's crop box,
 * after its rotation, is ceil(side x dpi / 72000) pixels, the side in
 * millipoints. Clears a fit box. Pages at another resolution than 96, and
 * pages of a document with a password, are drawn by the engine worker (a
 * range of one page when the isolation is per page). */
QM_API qm_status qm_options_set_dpi(qm_options* options, uint32_t dpi);
/* The largest size within width by height pixels (each 1 to 65535) with the
 * page's proportions: one side meets the box, the other is rounded to the
 * nearest pixel, halves up, and at least 1. Clears the dpi. */
QM_API qm_status qm_options_set_fit(qm_options* options, uint32_t width, uint32_t height);
/* Nonzero: the caller takes a range's pages in page order (default 0). The
 * engine workers are then kept within two turns of each other, so that few
 * pages done early wait, in the caller's memory, for those before them; a
 * page far slower than the rest holds the others back a little. */
QM_API qm_status qm_options_set_in_page_order(qm_options* options, int in_page_order);

/* A document, read and hashed once: every worker gets exactly the bytes
 * hashed, whatever happens to the file or the caller's buffer afterwards.
 * Over 64 MiB is QM_SOURCE_TOO_LARGE. From a descriptor: read to its end,
 * and it stays the caller's. */
QM_API qm_status qm_document_open_path(const char* path, qm_document** out);
QM_API qm_status qm_document_open_fd(int fd, qm_document** out);
QM_API qm_status qm_document_open_bytes(const void* bytes, size_t size, qm_document** out);
QM_API void qm_document_free(qm_document* document);
/* The password every worker is given to open the document, from the calls
 * that begin after this one (qm_page_count included): at most 1024 bytes and
 * no newline; NULL for none. It reaches a worker on its standard input only,
 * never its command line or environment, and is overwritten in memory when
 * replaced or when the document is freed (once no call holds it). A wrong
 * one fails as QM_PASSWORD_REQUIRED, "the password is wrong". */
QM_API qm_status qm_document_set_password(qm_document* document, const char* password);
/* Its BLAKE3 digest as 64 lowercase hex; lives as long as the document. */
QM_API const char* qm_document_source_hash(const qm_document* document);

/* The number of pages, through the pdf-worker. */
QM_API qm_status qm_page_count(qm_renderer* renderer, qm_document* document, uint32_t* count);

/* Renders one page; blocks. *out receives the page, rendered or failed,
 * whenever the status is not QM_INVALID_ARGUMENT; free it with qm_page_free. */
QM_API qm_status qm_render_page(qm_renderer* renderer, qm_document* document, uint32_t page, qm_page** out);

/* As `last`: the document's last page, counted by the pdf-worker once per
 * document. The call then fails as the document does when it does not open,
 * and with QM_PAGE_OUT_OF_RANGE when `first` is past its end. */
#define QM_LAST_PAGE 0u

/* Called for each page as it finishes; `page` is lent for the call only
 * (qm_page_keep keeps it). */
typedef void (*qm_page_callback)(void* user, const qm_page* page);
/* Pages first to last, as many at once as the renderer allows (through
 * engine workers unless the config says otherwise). Returns
 * QM_OK once every page had its callback, QM_CANCELLED when a cancel
 * stopped it (every page still has its callback). */
QM_API qm_status qm_render_pages(qm_renderer* renderer, qm_document* document, uint32_t first, uint32_t last,
                                 qm_page_callback callback, void* user);

/* qm_render_page with options. */
QM_API qm_status qm_render_page_with(qm_renderer* renderer, qm_document* document, uint32_t page,
                                     const qm_options* options, qm_page** out);

/* Called for each page as it finishes, as qm_page_callback; nonzero stops
 * this call alone: every page not yet handed over then gets its call as
 * QM_CANCELLED (a page that finished meanwhile may still come rendered),
 * and the call returns QM_CANCELLED. */
typedef int (*qm_page_handler)(void* user, const qm_page* page);
/* qm_render_pages with options and a handler that may stop the call. */
QM_API qm_status qm_render_pages_with(qm_renderer* renderer, qm_document* document, uint32_t first, uint32_t last,
                                      const qm_options* options, qm_page_handler handler, void* user);

/* A page's outcome. Strings and bytes live as long as the page. */
QM_API void qm_page_free(qm_page* page);
/* Another handle on the same outcome, without copying it, to be freed with
 * qm_page_free: what a callback calls to keep a lent page. NULL for NULL. */
QM_API qm_page* qm_page_keep(const qm_page* page);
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
/* Any page a worker refused (QM_PIXEL_LIMIT and QM_UNSUPPORTED_PAGE, and a
 * QM_RENDER_FAILED that names its check): why, as a value; QM_REFUSAL_NONE otherwise. */
QM_API qm_refusal qm_page_refusal_code(const qm_page* page);
/* QM_PIXEL_LIMIT: the pixel size the page would have had; 0 by 0 otherwise. */
QM_API void qm_page_refused_pixel_size(const qm_page* page, uint32_t* width, uint32_t* height);
/* QM_CRASHED: the signal that ended the worker; 0 otherwise. */
QM_API int qm_page_signal(const qm_page* page);
/* The crash report's path when the worker named one; NULL otherwise. */
QM_API const char* qm_page_crash_report(const qm_page* page);
/* QM_INTERNAL_FAILURE: the folder where the worker left its report (it
 * names none of its own); NULL otherwise. */
QM_API const char* qm_page_crash_folder(const qm_page* page);
/* The first 64 KiB of the worker's standard error, as written: escape its
 * control bytes before showing it to a person. */
QM_API void qm_page_worker_stderr(const qm_page* page, const char** data, size_t* size);

/* Pixels and image files of a rendered page. Failed pages answer
 * QM_INVALID_ARGUMENT. */

/* 8-bit RGB rows of a rendered page, living as long as the page: row y
 * starts at rows + y * stride and holds 3 * width bytes. Made once from the
 * worker's PNG, on the first call for the page or any handle on it. */
QM_API qm_status qm_page_pixels(const qm_page* page, const unsigned char** rows, size_t* stride,
                                uint32_t* width, uint32_t* height);

typedef enum qm_format {
  QM_FORMAT_PNG = 0,        /* lossless, compressed */
  QM_FORMAT_JPEG = 1,
  QM_FORMAT_WEBP = 2,       /* lossy unless qm_encoding_set_lossless */
  QM_FORMAT_WORKER_PNG = 3  /* the worker's PNG as it is: stored, not compressed; the fastest */
} qm_format;

/* How a page is encoded; NULL wherever taken: compressed PNG, the defaults. */
typedef struct qm_encoding qm_encoding;
QM_API qm_status qm_encoding_new(qm_encoding** out);
QM_API void qm_encoding_free(qm_encoding* encoding);
/* Default: QM_FORMAT_PNG. A format this build lacks answers
 * QM_FORMAT_NOT_BUILT when a page is encoded. */
QM_API qm_status qm_encoding_set_format(qm_encoding* encoding, qm_format format);
/* 1-100, for JPEG and lossy WebP (default 85). */
QM_API qm_status qm_encoding_set_quality(qm_encoding* encoding, uint32_t quality);
/* WebP: lossless instead of lossy (default 0). */
QM_API qm_status qm_encoding_set_lossless(qm_encoding* encoding, int yes);
/* One 8-bit grey channel instead of RGB, in any format but the worker's PNG (default 0). */
QM_API qm_status qm_encoding_set_gray(qm_encoding* encoding, int yes);
/* PNG and JPEG: smaller files, slower to write (default 0). */
QM_API qm_status qm_encoding_set_smallest(qm_encoding* encoding, int yes);

/* The page's image file as bytes the page owns, living as long as the page;
 * encoding the same way again answers the same bytes. */
QM_API qm_status qm_page_encode(const qm_page* page, const qm_encoding* encoding,
                                const unsigned char** data, size_t* size);
/* Written whole under a temporary name in the same folder, then renamed:
 * `path` is never seen half-written, and a failed write (QM_WRITE_FAILED)
 * leaves it as it was. */
QM_API qm_status qm_page_save(const qm_page* page, const qm_encoding* encoding, const char* path);

#ifdef __cplusplus
}
#endif

#endif
