// Attempts to reach outside the job, for the confinement tests.
#pragma once

// Tries each way out and reports each on standard error (escape_attempts.cpp).
void fake_pdfium_try_escapes();
