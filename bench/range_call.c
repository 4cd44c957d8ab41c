/* range-call PDF [WORKERS [OUT_DIR]]: every page of PDF through one
 * qm_render_pages call of the installed client library, with WORKERS workers
 * (0: one per core). Prints "pages N failed F seconds S" (the call alone,
 * from a renderer already open); with OUT_DIR, writes each page's PNG as
 * OUT_DIR/page-N.png. The C side of bench/python-cost and of the Python
 * package's test that its pages are the C client's, byte for byte. */
#define _POSIX_C_SOURCE 200809L
#include <quillmark/client.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

struct run {
  const char* out_dir;
  unsigned pages;
  unsigned failed;
  int write_failed;
};

static void on_page(void* user, const qm_page* page) {
  struct run* run = user;
  ++run->pages;
  if (qm_page_status(page) != QM_OK) {
    ++run->failed;
    fprintf(stderr, "range-call: page %u: %s: %s\n", (unsigned)qm_page_number(page),
            qm_status_name(qm_page_status(page)), qm_page_message(page));
    return;
  }
  if (run->out_dir == NULL) return;
  const unsigned char* data = NULL;
  size_t size = 0;
  qm_page_png(page, &data, &size);
  char path[4096];
  snprintf(path, sizeof path, "%s/page-%u.png", run->out_dir, (unsigned)qm_page_number(page));
  FILE* out = fopen(path, "wb");
  if (out == NULL || fwrite(data, 1, size, out) != size) run->write_failed = 1;
  if (out != NULL && fclose(out) != 0) run->write_failed = 1;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: range-call PDF [WORKERS [OUT_DIR]]\n");
    return 2;
  }
  struct run run = {argc > 3 ? argv[3] : NULL, 0, 0, 0};
  qm_config* config = NULL;
  qm_renderer* renderer = NULL;
  qm_document* document = NULL;
  qm_status status = qm_config_new(&config);
  if (status == QM_OK) status = qm_config_set_workers(config, argc > 2 ? (unsigned)strtoul(argv[2], NULL, 10) : 0u);
  if (status == QM_OK) status = qm_renderer_open(config, &renderer);
  if (status == QM_OK) status = qm_document_open_path(argv[1], &document);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (status == QM_OK) status = qm_render_pages(renderer, document, 1, QM_LAST_PAGE, on_page, &run);
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (status != QM_OK) {
    const qm_page* why = qm_last_failure();
    fprintf(stderr, "range-call: %s: %s\n", qm_status_name(status), why ? qm_page_message(why) : "");
  } else {
    printf("pages %u failed %u seconds %.6f\n", run.pages, run.failed,
           (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
  }
  qm_document_free(document);
  qm_renderer_free(renderer);
  qm_config_free(config);
  if (run.write_failed) fprintf(stderr, "range-call: a page could not be written\n");
  return status != QM_OK || run.failed != 0 || run.write_failed ? 1 : 0;
}
