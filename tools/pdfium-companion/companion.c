/* The provisioned PDFium as one file: the file handed to the worker, whose
 * digest therefore covers every byte of PDFium code the worker runs.
 *
 * It carries the verified PDFium build (see trampolines.S) and exports each
 * name of the worker's binding table as a jump through a slot. When this
 * library is loaded, the carried build is written to a sealed memory file and
 * loaded from there, privately, and the slots are filled from it. No PDFium
 * is looked for beside this file or along the library path.
 *
 * The PDFium build we fetch predates two entry points that the worker binds
 * but never calls; their slots lead to stand-ins that report failure. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define HIDDEN __attribute__((visibility("hidden")))

typedef void (*Entry)(void);

extern const unsigned char quillmark_embedded_pdfium[] HIDDEN;
extern const unsigned char quillmark_embedded_pdfium_end[] HIDDEN;
extern Entry quillmark_pdfium_slots[] HIDDEN;

static const char* const kNames[] = {
#define PDFIUM_CALLED(name) #name,
#define PDFIUM_OTHER(name) #name,
#include "pdfium_names.inc"
#undef PDFIUM_CALLED
#undef PDFIUM_OTHER
};
enum { kNameCount = sizeof kNames / sizeof kNames[0] };

/* Why the carried build could not be loaded. */
static char failure[256] = "it was never loaded";

static void write_text(const char* text) { (void)!write(STDERR_FILENO, text, strlen(text)); }

/* Where every slot leads while the carried build is not loaded: whatever was
 * called cannot be served, and nothing else may run in its place. */
HIDDEN void quillmark_pdfium_unavailable(void) {
  write_text("libquillmark-pdfium: PDFium is not available: ");
  write_text(failure);
  write_text("\n");
  abort();
}

typedef int FPDF_BOOL;

static FPDF_BOOL add_existing_mark(void* page_object, void* mark) {
  (void)page_object;
  (void)mark;
  return 0;
}

static FPDF_BOOL set_font_size(void* text_object, float font_size) {
  (void)text_object;
  (void)font_size;
  return 0;
}

static Entry stand_in(const char* name) {
  if (strcmp(name, "FPDFPageObj_AddExistingMark") == 0) return (Entry)add_existing_mark;
  if (strcmp(name, "FPDFTextObj_SetFontSize") == 0) return (Entry)set_font_size;
  return NULL;
}

static void fail(const char* step, const char* detail) {
  snprintf(failure, sizeof failure, "%s: %s", step, detail != NULL ? detail : "");
}

static int write_all(int fd, const unsigned char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    bytes += n;
    size -= (size_t)n;
  }
  return 0;
}

/* dladdr, and with it every crash frame inside PDFium, reports the name the
 * image was opened by, a descriptor path; the library it is says more. The
 * loader owns that string, so the shorter name is written over it in place.
 * The build-id, read from the image in memory, stays the real build's. */
static void name_image(void* handle) {
  static const char kName[] = "libpdfium.so";
  struct link_map* map = NULL;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == NULL || map->l_name == NULL) return;
  if (strlen(map->l_name) >= sizeof kName - 1) memcpy(map->l_name, kName, sizeof kName);
}

__attribute__((constructor)) static void load_carried_pdfium(void) {
  const size_t size = (size_t)(quillmark_embedded_pdfium_end - quillmark_embedded_pdfium);
  /* The descriptor stays open for the life of the process (it is not
   * inherited across exec): the loader keeps /proc/self/fd/N as a name of the
   * image, and a closed N could come back as another file under that name. */
  int fd = memfd_create("libpdfium.so", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    fail("memfd_create", strerror(errno));
    return;
  }
  /* The worker closes its standard input once read: kept off 0 to 2, the
   * file never stands where a standard stream is expected. */
  if (fd <= STDERR_FILENO) {
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    (void)close(fd);
    if (high < 0) {
      fail("moving the memory file", strerror(errno));
      return;
    }
    fd = high;
  }
  if (write_all(fd, quillmark_embedded_pdfium, size) != 0) {
    fail("write", strerror(errno));
    (void)close(fd);
    return;
  }
  /* Sealed, the file the loader maps can no longer change. */
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    fail("sealing", strerror(errno));
    (void)close(fd);
    return;
  }
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  void* pdfium = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (pdfium == NULL) {
    fail("dlopen", dlerror());
    (void)close(fd);
    return;
  }

  /* All slots or none: a half-filled table would serve some names. */
  Entry resolved[kNameCount];
  for (size_t i = 0; i < kNameCount; ++i) {
    void* address = dlsym(pdfium, kNames[i]);
    resolved[i] = address != NULL ? (Entry)address : stand_in(kNames[i]);
    if (resolved[i] == NULL) {
      fail("the carried build lacks", kNames[i]);
      return;
    }
  }
  name_image(pdfium);
  memcpy(quillmark_pdfium_slots, resolved, sizeof resolved);
}
