"""python -m quillmark in.pdf [--pages A-B] [--dpi N | --fit WxH] [--format png|jpeg|webp] [--out DIR]

Writes DIR/page-N.EXT for each page; a failed page is named on standard error
and the exit status is 1."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Optional

from . import Error, Renderer


def _pages(text: str) -> tuple[int, Optional[int]]:
    first, _, last = text.partition("-")
    try:
        return int(first), (int(last) if last else None) if _ else int(first)
    except ValueError:
        raise argparse.ArgumentTypeError("pages are N or A-B or A-") from None


def _fit(text: str) -> tuple[int, int]:
    width, _, height = text.partition("x")
    try:
        return int(width), int(height)
    except ValueError:
        raise argparse.ArgumentTypeError("fit is WIDTHxHEIGHT in pixels") from None


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quillmark", description="PDF pages to images.")
    parser.add_argument("pdf")
    parser.add_argument("--pages", type=_pages, default=(1, None), help="N, A-B or A- (default: all)")
    parser.add_argument("--dpi", type=int, help="pixels per inch (default 96)")
    parser.add_argument("--fit", type=_fit, help="WIDTHxHEIGHT: the largest size that fits, in pixels")
    parser.add_argument("--format", choices=["png", "jpeg", "webp"],
                        help="re-encode (default: the worker's PNG as it is)")
    parser.add_argument("--quality", type=int, help="1-100, for jpeg and webp")
    parser.add_argument("--password", help="the document's password")
    parser.add_argument("--workers", type=int, default=0, help="worker processes at once (default: one per core)")
    parser.add_argument("--out", default=".", help="the folder for page-N.png (default: here)")
    args = parser.parse_args(argv)
    failed = False
    try:
        with Renderer(workers=args.workers) as renderer:
            document = renderer.open(args.pdf, password=args.password)
            first, last = args.pages
            for page in document.render_pages(first, last, dpi=args.dpi, fit=args.fit):
                if page.error is not None:
                    print("quillmark: %s" % page.error, file=sys.stderr)
                    failed = True
                    continue
                extension = {"jpeg": "jpg"}.get(args.format or "png", args.format or "png")
                path = os.path.join(args.out, "page-%d.%s" % (page.number, extension))
                if args.format is None:
                    with open(path, "wb") as out:
                        out.write(page.png)
                else:
                    page.save(path, args.format, quality=args.quality)
    except Error as error:
        print("quillmark: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
