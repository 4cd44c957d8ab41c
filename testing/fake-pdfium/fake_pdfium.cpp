// A stand-in PDFium for injecting faults the real library cannot produce.
// It exports every name of the worker's binding table. The entry points the
// job calls behave as the environment tells them, and each call is appended
// to the file named by FAKE_PDFIUM_LOG, one line per call:
//   FAKE_PDFIUM_OPEN_ERROR=<n>       FPDF_LoadMemDocument64 fails, last error n
//   FAKE_PDFIUM_PAGE_COUNT=<n>       default 1
//   FAKE_PDFIUM_LOAD_PAGE_FAILS=1    FPDF_LoadPage returns no page
//   FAKE_PDFIUM_MEDIA_BOX="l b r t"  default "0 0 612 792"; "none" reports false
//   FAKE_PDFIUM_CROP_BOX="l b r t"   default "none"
//   FAKE_PDFIUM_BOUNDING_BOX="l t r b" as FS_RECTF; default: crop box, else media box
//   FAKE_PDFIUM_ROTATION=<n>         default 0
//   FAKE_PDFIUM_PAGE_SIZE="w h"      FPDF_GetPageWidthF/HeightF; default from the media box
//   FAKE_PDFIUM_BITMAP_SIZE="w h"    the bitmap created has this size, whatever was asked
//   FAKE_PDFIUM_STRIDE_EXTRA=<n>     bytes added to each row
//   FAKE_PDFIUM_CREATE_FAILS=1       FPDFBitmap_CreateEx returns no bitmap
//   FAKE_PDFIUM_NO_BUFFER=1          FPDFBitmap_GetBuffer returns null
//   FAKE_PDFIUM_PAINT="x y w h"      rendering paints this pixel rectangle opaque black
//   FAKE_PDFIUM_TEXT_SCALES="s1 s2.." page k holds one text object of size 10 whose matrix
//                                    scales by sk; default: no page object
//   FAKE_PDFIUM_CRASH_ON_PAGE=<k>    rendering page k (1-based) dies of SIGSEGV
//   FAKE_PDFIUM_HANG_ON_PAGE=<k>     rendering page k (1-based) spins for ever, using CPU
//   FAKE_PDFIUM_ESCAPE=1             FPDF_LoadMemDocument64 first tries to reach outside the
//                                    job (escape_attempts.cpp)
//   FAKE_PDFIUM_CRASH=<how>          the process crashes in FPDF_LoadMemDocument64, or with
//   FAKE_PDFIUM_CRASH_IN=render      in FPDF_RenderPageBitmapWithMatrix; <how> is one of
//                                    null-dereference (SIGSEGV), abort (SIGABRT),
//                                    stack-overflow (SIGSEGV), illegal-instruction (SIGILL),
//                                    divide-by-zero (SIGFPE on x86-64), each in a function of
//                                    its own named fake_pdfium_<how, with underscores>;
//                                    or out-of-memory: an allocation no machine can
//                                    satisfy, through the process's operator new
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "escape_attempts.hpp"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Document {
  int pages;
};
struct Page {
  int index;
  // A crop box set on the page, which then decides its visible area.
  bool crop_set = false;
  float crop[4] = {};
};
struct Bitmap {
  int width, height, stride;
  std::vector<unsigned char> pixels;
};

unsigned long last_error = 0;
int init_calls = 0;

const char* env(const char* name) { return std::getenv(name); }

void log_call(const std::string& line) {
  const char* path = env("FAKE_PDFIUM_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Reads four floats from an environment variable; false for "none".
bool four_floats(const char* name, const char* fallback, float out[4]) {
  const char* text = env(name);
  if (text == nullptr) text = fallback;
  if (std::strcmp(text, "none") == 0) return false;
  return std::sscanf(text, "%f %f %f %f", &out[0], &out[1], &out[2], &out[3]) == 4;
}

bool two_ints(const char* name, int& a, int& b) {
  const char* text = env(name);
  return text != nullptr && std::sscanf(text, "%d %d", &a, &b) == 2;
}

int int_or(const char* name, int fallback) {
  const char* text = env(name);
  return text != nullptr ? std::atoi(text) : fallback;
}

// The crashes, each in a function a frame can be traced back to. The
// sanitizers must not turn them into reports of their own.
#define FAKE_CRASH __attribute__((noinline, used, no_sanitize("undefined")))

int* volatile null_pointer = nullptr;
// Neither side known, so that the compiler divides (1 / x it computes without).
volatile int dividend = 1;
volatile int zero = 0;
volatile int quotient = 0;

FAKE_CRASH void fake_pdfium_null_dereference() { *null_pointer = 1; }

FAKE_CRASH void fake_pdfium_abort() { std::abort(); }

// Deep enough for any stack: the depth only keeps the compiler from seeing
// that it never ends.
FAKE_CRASH int fake_pdfium_stack_overflow(long depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == -1) return frame[0];
  return fake_pdfium_stack_overflow(depth + 1) + frame[0];
}

FAKE_CRASH void fake_pdfium_illegal_instruction() {
#if defined(__x86_64__)
  asm volatile("ud2");
#elif defined(__aarch64__)
  asm volatile("udf #0");
#endif
}

// arm64 divides by zero without a trap (the quotient is 0); x86-64 traps.
FAKE_CRASH void fake_pdfium_divide_by_zero() { quotient = dividend / zero; }

FAKE_CRASH void fake_pdfium_out_of_memory() {
  void* never = ::operator new(std::numeric_limits<std::size_t>::max() / 2);
  ::operator delete(never);
}

void crash_if_asked(const char* where) {
  const char* how = env("FAKE_PDFIUM_CRASH");
  if (how == nullptr) return;
  const char* in = env("FAKE_PDFIUM_CRASH_IN");
  if (std::strcmp(in != nullptr ? in : "open", where) != 0) return;
  if (std::strcmp(how, "null-dereference") == 0) fake_pdfium_null_dereference();
  if (std::strcmp(how, "abort") == 0) fake_pdfium_abort();
  if (std::strcmp(how, "stack-overflow") == 0) (void)fake_pdfium_stack_overflow(0);
  if (std::strcmp(how, "illegal-instruction") == 0) fake_pdfium_illegal_instruction();
  if (std::strcmp(how, "divide-by-zero") == 0) fake_pdfium_divide_by_zero();
  if (std::strcmp(how, "out-of-memory") == 0) fake_pdfium_out_of_memory();
}

}  // namespace

struct FS_MATRIX_ {
  float a, b, c, d, e, f;
};
struct FS_RECTF_ {
  float left, top, right, bottom;
};

FAKE_EXPORT int fake_pdfium_init_calls() { return init_calls; }

FAKE_EXPORT void FPDF_InitLibrary() {
  ++init_calls;
  log_call("FPDF_InitLibrary");
}

FAKE_EXPORT void FPDF_DestroyLibrary() { log_call("FPDF_DestroyLibrary"); }

// A build without the system's fonts: there is no interface to them.
FAKE_EXPORT void* FPDF_GetDefaultSystemFontInfo() { return nullptr; }
FAKE_EXPORT void FPDF_SetSystemFontInfo(void*) { log_call("FPDF_SetSystemFontInfo"); }
FAKE_EXPORT void FPDF_FreeDefaultSystemFontInfo(void*) {}
FAKE_EXPORT void FPDF_AddInstalledFont(void*, const char*, int) {}

FAKE_EXPORT void* FPDF_LoadMemDocument64(const void* data, std::size_t size, const char* password) {
  log_call("FPDF_LoadMemDocument64 size=" + std::to_string(size) + " data=" + (data != nullptr ? "set" : "null") +
           " password=" + (password == nullptr ? "null" : "'" + std::string(password) + "'"));
  if (env("FAKE_PDFIUM_ESCAPE") != nullptr) fake_pdfium_try_escapes();
  crash_if_asked("open");
  if (const char* error = env("FAKE_PDFIUM_OPEN_ERROR")) {
    last_error = std::strtoul(error, nullptr, 10);
    return nullptr;
  }
  return new Document{int_or("FAKE_PDFIUM_PAGE_COUNT", 1)};
}

FAKE_EXPORT unsigned long FPDF_GetLastError() {
  log_call("FPDF_GetLastError");
  return last_error;
}

FAKE_EXPORT int FPDF_GetPageCount(void* document) {
  log_call("FPDF_GetPageCount");
  return static_cast<Document*>(document)->pages;
}

FAKE_EXPORT void* FPDF_LoadPage(void*, int index) {
  log_call("FPDF_LoadPage " + std::to_string(index));
  if (env("FAKE_PDFIUM_LOAD_PAGE_FAILS") != nullptr) return nullptr;
  return new Page{index};
}

FAKE_EXPORT int FPDFPage_GetMediaBox(void*, float* l, float* b, float* r, float* t) {
  log_call("FPDFPage_GetMediaBox");
  float v[4];
  if (!four_floats("FAKE_PDFIUM_MEDIA_BOX", "0 0 612 792", v)) return 0;
  *l = v[0], *b = v[1], *r = v[2], *t = v[3];
  return 1;
}

FAKE_EXPORT int FPDFPage_GetCropBox(void*, float* l, float* b, float* r, float* t) {
  log_call("FPDFPage_GetCropBox");
  float v[4];
  if (!four_floats("FAKE_PDFIUM_CROP_BOX", "none", v)) return 0;
  *l = v[0], *b = v[1], *r = v[2], *t = v[3];
  return 1;
}

// The visible area: FAKE_PDFIUM_BOUNDING_BOX, else the crop box, else the
// media box. Once a crop box is set, that box clipped to the media box in
// force (FAKE_PDFIUM_MEDIA_BOX, else the page tree's FAKE_PDFIUM_TREE_MEDIA_BOX).
FAKE_EXPORT int FPDF_GetPageBoundingBox(void* handle, FS_RECTF_* rect) {
  log_call("FPDF_GetPageBoundingBox");
  float v[4];
  if (const Page* page = static_cast<Page*>(handle); page->crop_set) {
    if (!four_floats("FAKE_PDFIUM_MEDIA_BOX", "0 0 612 792", v)) {
      (void)four_floats("FAKE_PDFIUM_TREE_MEDIA_BOX", "0 0 612 792", v);
    }
    *rect = {std::max(v[0], page->crop[0]), std::min(v[3], page->crop[3]), std::min(v[2], page->crop[2]),
             std::max(v[1], page->crop[1])};
    return 1;
  }
  if (four_floats("FAKE_PDFIUM_BOUNDING_BOX", "none", v)) {
    *rect = {v[0], v[1], v[2], v[3]};
    return 1;
  }
  if (four_floats("FAKE_PDFIUM_CROP_BOX", "none", v) || four_floats("FAKE_PDFIUM_MEDIA_BOX", "0 0 612 792", v)) {
    *rect = {v[0], v[3], v[2], v[1]};
    return 1;
  }
  return 0;
}

FAKE_EXPORT void FPDFPage_SetCropBox(void* handle, float l, float b, float r, float t) {
  char line[160];
  std::snprintf(line, sizeof line, "FPDFPage_SetCropBox %g %g %g %g", l, b, r, t);
  log_call(line);
  Page* page = static_cast<Page*>(handle);
  page->crop_set = true;
  page->crop[0] = l, page->crop[1] = b, page->crop[2] = r, page->crop[3] = t;
}

FAKE_EXPORT int FPDFPage_GetRotation(void*) {
  log_call("FPDFPage_GetRotation");
  return int_or("FAKE_PDFIUM_ROTATION", 0);
}

namespace {
float page_side(bool width) {
  int w = 0, h = 0;
  if (two_ints("FAKE_PDFIUM_PAGE_SIZE", w, h)) return static_cast<float>(width ? w : h);
  float v[4] = {0, 0, 612, 792};
  (void)four_floats("FAKE_PDFIUM_MEDIA_BOX", "0 0 612 792", v);
  return width ? v[2] - v[0] : v[3] - v[1];
}
}  // namespace

FAKE_EXPORT float FPDF_GetPageWidthF(void*) {
  log_call("FPDF_GetPageWidthF");
  return page_side(true);
}

FAKE_EXPORT float FPDF_GetPageHeightF(void*) {
  log_call("FPDF_GetPageHeightF");
  return page_side(false);
}

FAKE_EXPORT void* FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  log_call("FPDFBitmap_CreateEx " + std::to_string(width) + "x" + std::to_string(height) + " format=" +
           std::to_string(format) + " first_scan=" + (first_scan != nullptr ? "set" : "null") +
           " stride=" + std::to_string(stride));
  if (env("FAKE_PDFIUM_CREATE_FAILS") != nullptr) return nullptr;
  (void)two_ints("FAKE_PDFIUM_BITMAP_SIZE", width, height);
  auto* bitmap = new Bitmap{width, height, width * 4 + int_or("FAKE_PDFIUM_STRIDE_EXTRA", 0), {}};
  if (width > 0 && height > 0) {
    bitmap->pixels.assign(static_cast<std::size_t>(bitmap->stride) * static_cast<std::size_t>(height), 0);
  }
  return bitmap;
}

// Pixels that fit a row: a stride made shorter than the row on purpose must
// not let the fake write past its own buffer.
int row_pixels(const Bitmap& bitmap) { return bitmap.stride / 4 < bitmap.width ? bitmap.stride / 4 : bitmap.width; }

FAKE_EXPORT int FPDFBitmap_FillRect(void* handle, int left, int top, int width, int height, unsigned long color) {
  char line[128];
  std::snprintf(line, sizeof line, "FPDFBitmap_FillRect %d %d %d %d 0x%08lX", left, top, width, height, color);
  log_call(line);
  auto* bitmap = static_cast<Bitmap*>(handle);
  // Memory order B, G, R, A for an ARGB colour.
  const unsigned char bgra[4] = {static_cast<unsigned char>(color), static_cast<unsigned char>(color >> 8),
                                 static_cast<unsigned char>(color >> 16), static_cast<unsigned char>(color >> 24)};
  for (int y = top; y < top + height && y < bitmap->height; ++y) {
    for (int x = left; x < left + width && x < row_pixels(*bitmap); ++x) {
      std::memcpy(&bitmap->pixels[static_cast<std::size_t>(y * bitmap->stride + x * 4)], bgra, 4);
    }
  }
  return 1;
}

FAKE_EXPORT void FPDF_RenderPageBitmapWithMatrix(void* handle, void* page, const FS_MATRIX_* m, const FS_RECTF_* clip,
                                                 int flags) {
  char line[256];
  std::snprintf(line, sizeof line, "FPDF_RenderPageBitmapWithMatrix matrix=%g,%g,%g,%g,%g,%g clip=%g,%g,%g,%g flags=0x%x",
                m->a, m->b, m->c, m->d, m->e, m->f, clip->left, clip->top, clip->right, clip->bottom, flags);
  log_call(line);
  crash_if_asked("render");
  // A page that kills or hangs its renderer, as a hostile document's might.
  const int number = static_cast<Page*>(page)->index + 1;
  if (number == int_or("FAKE_PDFIUM_CRASH_ON_PAGE", 0)) std::raise(SIGSEGV);
  if (number == int_or("FAKE_PDFIUM_HANG_ON_PAGE", 0)) {
    for (;;) asm volatile("");
  }
  auto* bitmap = static_cast<Bitmap*>(handle);
  int x0 = 0, y0 = 0, w = 0, h = 0;
  const char* paint = env("FAKE_PDFIUM_PAINT");
  if (paint == nullptr || std::sscanf(paint, "%d %d %d %d", &x0, &y0, &w, &h) != 4) return;
  for (int y = y0; y < y0 + h && y < bitmap->height; ++y) {
    for (int x = x0; x < x0 + w && x < row_pixels(*bitmap); ++x) {
      unsigned char* p = &bitmap->pixels[static_cast<std::size_t>(y * bitmap->stride + x * 4)];
      p[0] = p[1] = p[2] = 0;
      p[3] = 255;
    }
  }
}

FAKE_EXPORT int FPDFBitmap_GetWidth(void* handle) {
  log_call("FPDFBitmap_GetWidth");
  return static_cast<Bitmap*>(handle)->width;
}

FAKE_EXPORT int FPDFBitmap_GetHeight(void* handle) {
  log_call("FPDFBitmap_GetHeight");
  return static_cast<Bitmap*>(handle)->height;
}

FAKE_EXPORT int FPDFBitmap_GetStride(void* handle) {
  log_call("FPDFBitmap_GetStride");
  return static_cast<Bitmap*>(handle)->stride;
}

FAKE_EXPORT void* FPDFBitmap_GetBuffer(void* handle) {
  log_call("FPDFBitmap_GetBuffer");
  if (env("FAKE_PDFIUM_NO_BUFFER") != nullptr) return nullptr;
  return static_cast<Bitmap*>(handle)->pixels.data();
}

FAKE_EXPORT void FPDFBitmap_Destroy(void* handle) {
  log_call("FPDFBitmap_Destroy");
  delete static_cast<Bitmap*>(handle);
}

// The variant built with FAKE_PDFIUM_NULL_CLOSE_PAGE exports this name with
// the address 0 instead (see CMakeLists.txt).
#ifndef FAKE_PDFIUM_NULL_CLOSE_PAGE
FAKE_EXPORT void FPDF_ClosePage(void* handle) {
  log_call("FPDF_ClosePage");
  delete static_cast<Page*>(handle);
}
#endif

// The page stands in for its one text object.
float text_scale(int index) {
  const char* text = env("FAKE_PDFIUM_TEXT_SCALES");
  if (text == nullptr) return 0;
  float scale = 0;
  int read = 0;
  for (int k = 0; k <= index; ++k) {
    if (std::sscanf(text, "%f%n", &scale, &read) != 1) return 0;
    text += read;
  }
  return scale;
}

FAKE_EXPORT int FPDFPage_CountObjects(void* handle) {
  log_call("FPDFPage_CountObjects");
  return text_scale(static_cast<Page*>(handle)->index) != 0 ? 1 : 0;
}

FAKE_EXPORT void* FPDFPage_GetObject(void* handle, int index) { return index == 0 ? handle : nullptr; }

FAKE_EXPORT int FPDFPageObj_GetType(void*) { return 1; }

FAKE_EXPORT int FPDFPageObj_GetMatrix(void* handle, FS_MATRIX_* m) {
  const float scale = text_scale(static_cast<Page*>(handle)->index);
  *m = FS_MATRIX_{scale, 0, 0, scale, 72, 72};
  return 1;
}

FAKE_EXPORT int FPDFTextObj_GetFontSize(void*, float* size) {
  *size = 10;
  return 1;
}

FAKE_EXPORT int FPDFFormObj_CountObjects(void*) { return -1; }

FAKE_EXPORT void* FPDFFormObj_GetObject(void*, unsigned long) { return nullptr; }

FAKE_EXPORT void FPDF_CloseDocument(void* handle) {
  log_call("FPDF_CloseDocument");
  delete static_cast<Document*>(handle);
}

// Every other name of the table: present, and never expected to be called.
#define PDFIUM_CALLED(name)
#define PDFIUM_OTHER(name) \
  FAKE_EXPORT void name() { log_call(#name " (not expected)"); }
#include "quillmark/pdfium/pdfium_names.inc"
#undef PDFIUM_CALLED
#undef PDFIUM_OTHER
