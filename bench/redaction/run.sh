#!/bin/bash
# Redaction of a generated ~52 MB mount log (per line, in one call, one 1 MB line), beside one RE2
# rule over the same text and ICU running the nine rules; then per line with 4 and 32 secret
# values held, beside none held and a value-by-value scan of the same values; then holding 400 and
# 2,000 values one at a time beside one build of the whole set; all in one run.
set -euo pipefail
"$1/bench/bin/nb_bench_redaction"
