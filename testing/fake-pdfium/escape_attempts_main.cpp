// The escape attempts in an ordinary, unconfined process.
#include "escape_attempts.hpp"

int main() {
  fake_pdfium_try_escapes();
  return 0;
}
