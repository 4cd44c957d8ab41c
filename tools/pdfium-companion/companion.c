/* Completes the provisioned PDFium build for the worker's binding table.
 *
 * The PDFium build we fetch predates two entry points that the worker binds
 * but never calls. This library depends on that build (found beside it
 * through its run path) and adds exactly those two, each reporting failure.
 * Every other name resolves through this library's dependency. */

#define EXPORT __attribute__((visibility("default")))

typedef int FPDF_BOOL;

EXPORT FPDF_BOOL FPDFPageObj_AddExistingMark(void* page_object, void* mark) {
  (void)page_object;
  (void)mark;
  return 0;
}

EXPORT FPDF_BOOL FPDFTextObj_SetFontSize(void* text_object, float font_size) {
  (void)text_object;
  (void)font_size;
  return 0;
}
