#!/usr/bin/python3
"""Writes the PDF tools' fixture files in plain PDF syntax into a folder:

  text.pdf     two pages of text ("First page of the fixture", "Second page: grüße")
  image.pdf    one page holding only an image (no text at all)
  damaged.pdf  a PDF header followed by bytes that are no PDF
  pages.pdf    with --pages N: N pages of text (the benchmark's long document)

Usage: make_fixture_pdfs.py <folder> [--pages N]
"""
import os
import sys


def pdf(objects):
    """A whole PDF file from its objects (bytes, numbered from 1); object 1 is the catalogue."""
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def stream(data):
    return b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def text_pdf(lines):
    """One page per line of text, Helvetica (WinAnsi, so Latin-1 letters print)."""
    count = len(lines)
    # 1 catalogue, 2 pages, 3 font, then a page and its content per line.
    kids = b" ".join(b"%d 0 R" % (4 + 2 * i) for i in range(count))
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [" + kids + b"] /Count %d >>" % count,
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    ]
    for i, line in enumerate(lines):
        text = line.encode("latin-1").replace(b"\\", b"\\\\").replace(b"(", b"\\(").replace(b")", b"\\)")
        content = b"BT /F1 18 Tf 72 720 Td (" + text + b") Tj ET"
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                       b"/Contents %d 0 R >>" % (5 + 2 * i))
        objects.append(stream(content))
    return pdf(objects)


def image_pdf():
    """One page that paints a 2x2 grey image and holds no text."""
    pixels = bytes([0, 255, 255, 0])
    image = (b"<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
             b"/BitsPerComponent 8 /Length %d >>\nstream\n" % len(pixels) + pixels + b"\nendstream")
    content = b"q 200 0 0 200 100 400 cm /Im1 Do Q"
    return pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 4 0 R >> >> "
        b"/Contents 5 0 R >>",
        image,
        stream(content),
    ])


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    files = {
        "text.pdf": text_pdf(["First page of the fixture", "Second page: gr\u00fc\u00dfe"]),
        "image.pdf": image_pdf(),
        "damaged.pdf": b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 9 0 R\nthis is not a PDF any more\n",
    }
    if "--pages" in sys.argv:
        count = int(sys.argv[sys.argv.index("--pages") + 1])
        files["pages.pdf"] = text_pdf(["Page %d of the long document, with a line of text to extract." % (i + 1)
                                       for i in range(count)])
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
