/* A stand-in for the statistics tool: prints a typical statistics report and
 * exits 0. Linked statically so its start-up cost is little more than the
 * exec itself. */
#include <string.h>
#include <unistd.h>

static const char kReport[] =
    "Transactions\n"
    "Current Transactions: 0\n"
    "  Total Transactions: 187412\n"
    "\n"
    "Cache\n"
    "  Current Cache Size: 61\n"
    "          Cache Hits: 1500000\n"
    "        Cache Misses: 82311\n"
    "\n"
    "DNSSEC Verdicts\n"
    "              Secure: 14\n"
    "            Insecure: 1203\n"
    "               Bogus: 0\n"
    "       Indeterminate: 3\n";

int main(void) {
  const char* p = kReport;
  size_t left = sizeof kReport - 1;
  while (left > 0) {
    ssize_t n = write(1, p, left);
    if (n <= 0) return 1;
    p += n;
    left -= (size_t)n;
  }
  return 0;
}
