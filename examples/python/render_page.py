#!/usr/bin/env python3
"""render_page.py PDF PAGE OUT.png: one page through quillmark-client's C ABI
with ctypes (standard library only). Writes the PNG, byte for byte the
worker's; on failure prints the status's name and why, and exits with 1.

The library is looked for in $QUILLMARK_PREFIX/lib when that is set, and
otherwise the system's way (ctypes.util.find_library)."""
import ctypes
import ctypes.util
import os
import sys

QM_OK = 0


class Client:
    """The few calls a page needs, over libquillmark-client."""

    def __init__(self):
        prefix = os.environ.get("QUILLMARK_PREFIX")
        if prefix:
            path = os.path.join(prefix, "lib", "libquillmark-client.so")
            if not os.path.exists(path):
                path = os.path.join(prefix, "lib", "libquillmark-client.dylib")
        else:
            path = ctypes.util.find_library("quillmark-client")
        if not path:
            raise OSError("libquillmark-client not found (set QUILLMARK_PREFIX)")
        lib = ctypes.CDLL(path)
        handle = ctypes.c_void_p
        out = ctypes.POINTER(ctypes.c_void_p)
        lib.qm_status_name.restype = ctypes.c_char_p
        lib.qm_status_name.argtypes = [ctypes.c_int]
        lib.qm_renderer_open.argtypes = [handle, out]
        lib.qm_renderer_free.argtypes = [handle]
        lib.qm_document_open_path.argtypes = [ctypes.c_char_p, out]
        lib.qm_document_free.argtypes = [handle]
        lib.qm_render_page.argtypes = [handle, handle, ctypes.c_uint32, out]
        lib.qm_page_free.argtypes = [handle]
        lib.qm_page_png.argtypes = [handle, ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte)),
                                    ctypes.POINTER(ctypes.c_size_t)]
        lib.qm_page_message.restype = ctypes.c_char_p
        lib.qm_page_message.argtypes = [handle]
        self.lib = lib

    def status_name(self, status):
        return self.lib.qm_status_name(status).decode()

    def render_page(self, pdf, page):
        """The PNG's bytes, or raises RuntimeError naming the status."""
        lib = self.lib
        renderer, document, result = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
        try:
            status = lib.qm_renderer_open(None, ctypes.byref(renderer))
            if status == QM_OK:
                status = lib.qm_document_open_path(os.fsencode(pdf), ctypes.byref(document))
            if status == QM_OK:
                status = lib.qm_render_page(renderer, document, page, ctypes.byref(result))
            if status != QM_OK:
                why = lib.qm_page_message(result).decode(errors="replace") if result.value else ""
                raise RuntimeError(self.status_name(status) + (": " + why if why else ""))
            data, size = ctypes.POINTER(ctypes.c_ubyte)(), ctypes.c_size_t()
            lib.qm_page_png(result, ctypes.byref(data), ctypes.byref(size))
            return ctypes.string_at(data, size.value)
        finally:
            lib.qm_page_free(result)
            lib.qm_document_free(document)
            lib.qm_renderer_free(renderer)


def main(argv):
    if len(argv) != 4:
        print("usage: render_page.py PDF PAGE OUT.png", file=sys.stderr)
        return 2
    # ctypes would wrap a larger number to another page without a word.
    if not argv[2].isdigit() or int(argv[2]) > 0xFFFFFFFF:
        print("render_page.py: PAGE is a number from 1 to 4294967295", file=sys.stderr)
        return 2
    try:
        png = Client().render_page(argv[1], int(argv[2]))
    except RuntimeError as failure:
        print("render_page.py: %s" % failure, file=sys.stderr)
        return 1
    with open(argv[3], "wb") as out:
        out.write(png)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
