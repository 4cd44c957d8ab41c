// fake-pdfium-split defines no name of the table: each one a caller resolves
// through it comes from the fake PDFium it depends on. It has no code of its
// own, so anything that ran came from that dependency.
