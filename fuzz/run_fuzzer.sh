#!/usr/bin/env bash
# Replays the fixed inputs of one fuzz target whole, then fuzzes it for a given time.
# Usage: fuzz/run_fuzzer.sh BUILD_DIR TARGET SECONDS   (TARGET: wd1, wd2, bulk, many or push; BUILD_DIR from fuzz/CMakeLists.txt,
# with the seeds of make_seeds.py in BUILD_DIR/seeds)
set -euo pipefail

build=$1 target=$2 seconds=$3
here=$(cd "$(dirname "$0")" && pwd)
binary=$build/${target}_fuzzer
corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
log=$build/logs/$target.log
mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"

show_failure() {
  echo "$target: FAILED; the end of $log:" >&2
  tail -n 60 "$log" >&2
  exit 1
}

# 1. Past findings and the large seeds, each read whole (the fuzzing below would cut them to -max_len).
replay=()
for dir in "$here/regressions/$target" "$build/seeds/$target-large"; do
  [ -d "$dir" ] || continue
  while IFS= read -r -d '' file; do replay+=("$file"); done < <(find "$dir" -type f ! -name '.*' -print0 | sort -z)
done
if ((${#replay[@]})); then
  "$binary" "${replay[@]}" >"$log" 2>&1 || show_failure
  echo "$target: replayed ${#replay[@]} fixed inputs"
fi

# 2. Fuzzing, new inputs kept in the working corpus (the first directory); crashes go to $artifacts.
#    No input takes more than a tenth of a second; the timeout leaves room for a loaded machine.
seed_dirs=("$build/seeds/$target")
[ -d "$here/regressions/$target" ] && seed_dirs+=("$here/regressions/$target")
"$binary" "$corpus" "${seed_dirs[@]}" -max_total_time="$seconds" -max_len=32768 -timeout=30 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1 || show_failure

status=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
echo "$target: $executions executions in ${seconds}s; last status: $status"
