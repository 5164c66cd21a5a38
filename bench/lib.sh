# shellcheck shell=bash
# Sourced by the benchmarks: wall-clock time stamps, arithmetic on them, and the
# statistics they report.
#   now              the wall clock in seconds, with nanoseconds
#   calc EXPR        EXPR evaluated by awk, printed with six decimals
#   median VALUE...  the median (the mean of the two middle values for an even count)
#   max VALUE...     the largest value

now() { date +%s.%N; }

calc() { awk "BEGIN { printf \"%.6f\", $* }"; }

median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

max() { printf '%s\n' "$@" | sort -g | tail -n 1; }
