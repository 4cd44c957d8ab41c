/* The C header compiles as plain C99, pedantic, with every warning an error,
 * and names every status. */
#include "quillmark/client.h"

int quillmark_client_header_is_c(void);

int quillmark_client_header_is_c(void) {
  qm_config* config = NULL;
  qm_renderer* renderer = NULL;
  qm_document* document = NULL;
  qm_page* page = NULL;
  qm_page_callback callback = NULL;
  qm_status status = QM_CANNOT_START_WORKER;
  (void)config;
  (void)renderer;
  (void)document;
  (void)page;
  (void)callback;
  return (int)status;
}
