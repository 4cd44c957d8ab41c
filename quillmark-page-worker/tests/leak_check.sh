#!/usr/bin/env bash
# Runs a worker under valgrind on jobs that succeed and jobs that fail and
# fails if valgrind finds a leak or a memory error.
# Usage: leak_check.sh <worker> <pdfium library> [<pages>:<status>[:<output file>]]...
#   each case runs the worker with <pages> as its third argument and expects
#   <status>; without cases, those of the page worker
set -euo pipefail
worker=$1
library=$2
shift 2
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(
  1:0            # renders
  2:1            # one past the last page
  1:1:/dev/full  # fails at the very last step, with everything held
)
digest=$(cat "$library.blake3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/page.pdf" <<'PDF'
%PDF-1.4
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R
  /Resources << /Font << /F1 5 0 R >> >> >> endobj
4 0 obj << /Length 58 >> stream
0 0 1 rg 10 10 80 30 re f BT /F1 18 Tf 20 60 Td (Leak?) Tj ET
endstream endobj
5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj
trailer << /Root 1 0 R >>
%%EOF
PDF

run() {  # run <pages> <expected status> [<output file>]
  local status=0
  valgrind --quiet --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \
    --suppressions="$(dirname "$0")/valgrind.supp" --log-file="$work/valgrind.log" \
    "$worker" "$library" "$digest" "$1" < "$work/page.pdf" > "${3:-$work/out}" || status=$?
  if [ "$status" -ne "$2" ]; then
    echo "pages $1: exit status $status, expected $2" >&2
    cat "$work/valgrind.log" >&2
    exit 1
  fi
}

for c in "${cases[@]}"; do
  IFS=: read -r pages status output <<<"$c"
  run "$pages" "$status" ${output:+"$output"}
done
echo "no leaks and no memory errors"
