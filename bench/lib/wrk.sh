# Shared by the load scripts under bench/. Sourced, not run.

# korvane_wrk_figures FILE: prints "requests_per_second p99_ms" from a `wrk --latency` report.
# A report with non-2xx answers or socket errors measured nothing useful: the lines are shown on
# standard error and the function fails.
korvane_wrk_figures() {
  local report=$1 rps p99
  rps=$(awk '/^Requests\/sec/ {print $2}' "$report")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' "$report")
  echo "$rps $p99"
  if grep -qE 'Non-2xx|Socket errors' "$report"; then
    grep -E 'Non-2xx|Socket errors' "$report" >&2
    return 1
  fi
}

# korvane_median: the median of the numbers on standard input, one per line.
korvane_median() {
  sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'
}
