/* render-page PDF PAGE OUT.png: renders one page through quillmark-client
 * and writes its PNG, byte for byte the worker's. On failure it prints the
 * status's name and why, and exits with 1. */
#include <errno.h>
#include <quillmark/client.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  qm_renderer* renderer = NULL;
  qm_document* document = NULL;
  qm_page* page = NULL;
  qm_status status;
  int written = 0;
  char* end = NULL;
  unsigned long long number = 0;
  if (argc != 4) {
    fprintf(stderr, "usage: render-page PDF PAGE OUT.png\n");
    return 2;
  }
  /* A page number is 1 to 4294967295; anything else would wrap to another page. */
  errno = 0;
  number = strtoull(argv[2], &end, 10);
  if (argv[2][0] < '0' || argv[2][0] > '9' || *end != '\0' || errno != 0 || number > UINT32_MAX) {
    fprintf(stderr, "render-page: PAGE is a number from 1 to 4294967295\n");
    return 2;
  }
  status = qm_renderer_open(NULL, &renderer); /* the installed workers and PDFium */
  if (status == QM_OK) status = qm_document_open_path(argv[1], &document);
  if (status == QM_OK) status = qm_render_page(renderer, document, (uint32_t)number, &page);
  if (status == QM_OK) {
    const unsigned char* png = NULL;
    size_t size = 0;
    FILE* out = fopen(argv[3], "wb");
    qm_page_png(page, &png, &size);
    written = out != NULL && fwrite(png, 1, size, out) == size;
    if (out != NULL && fclose(out) != 0) written = 0;
    if (!written) perror(argv[3]);
  } else {
    /* Why, for the renderer, the document or the page alike. */
    const char* why = qm_page_message(qm_last_failure());
    fprintf(stderr, "render-page: %s%s%s\n", qm_status_name(status), why[0] != '\0' ? ": " : "", why);
  }
  qm_page_free(page);
  qm_document_free(document);
  qm_renderer_free(renderer);
  return status == QM_OK && written ? 0 : 1;
}
