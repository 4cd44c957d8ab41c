/* The exported half of the companion (x86-64): every name of the worker's
 * binding table as a jump through its own slot, the slots themselves, and the
 * bytes of the PDFium build this file carries.
 *
 * The names come from the binding's own list (pdfium_names.inc, found on the
 * include path), so the exports and the worker's table cannot drift apart.
 * The slots lie in the list's order; companion.c fills them when this library
 * is loaded. Until then, or if loading the embedded build failed, each slot
 * leads to quillmark_pdfium_unavailable, which stops the process instead of
 * running anything else. */

#define TRAMPOLINE(name)                                      \
  .pushsection .data.rel.local, "aw", @progbits;              \
  .p2align 3;                                                 \
  .Lslot_##name: .quad quillmark_pdfium_unavailable;          \
  .popsection;                                                \
  .globl name;                                                \
  .type name, @function;                                      \
  .p2align 4;                                                 \
  name: jmp *.Lslot_##name(%rip);                             \
  .size name, . - name;
#define PDFIUM_CALLED(name) TRAMPOLINE(name)
#define PDFIUM_OTHER(name) TRAMPOLINE(name)

  .section .data.rel.local, "aw", @progbits
  .p2align 3
  .globl quillmark_pdfium_slots
  .hidden quillmark_pdfium_slots
quillmark_pdfium_slots:

  .text
#include "pdfium_names.inc"

  /* PDFium itself: the verified libpdfium.so, named relative to the folder
   * the assembler runs in. */
  .section .rodata.quillmark_embedded_pdfium, "a", @progbits
  .p2align 4
  .globl quillmark_embedded_pdfium
  .hidden quillmark_embedded_pdfium
quillmark_embedded_pdfium:
  .incbin "libpdfium.so"
  .globl quillmark_embedded_pdfium_end
  .hidden quillmark_embedded_pdfium_end
quillmark_embedded_pdfium_end:

  .section .note.GNU-stack, "", @progbits
