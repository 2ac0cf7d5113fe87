#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz/CMakeLists.txt, clang with ASan and
# UBSan) and runs each one for a short while on a copy of its corpus.
# Exits non-zero when a target fails to build or any target finds a crash,
# a leak, a broken property or an input it takes 10 s over; the reproducer is left in the run folder.
#
#   tests/fuzz/run-fuzz.sh                 every target, 8 s each, 2 at a time
#   FUZZ_SECONDS=60 tests/fuzz/run-fuzz.sh fuzz_host_auth
#
# Environment: BUILD_DIR (build-fuzz), FUZZ_SECONDS (8), FUZZ_JOBS (2),
# FUZZ_OUT (where the runs keep their corpora and logs; a new temporary
# folder by default). Needs clang-16 and libfuzzer-16-dev (setup.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-8}
FUZZ_JOBS=${FUZZ_JOBS:-2}
FUZZ_OUT=${FUZZ_OUT:-$(mktemp -d /tmp/tarvo-fuzz.XXXXXX)}
CORPUS=tests/fuzz/corpus

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S tests/fuzz -B "$BUILD_DIR" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$FUZZ_JOBS"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# One target: a copy of its corpus (new inputs go there, not into the tree),
# then libFuzzer for FUZZ_SECONDS; its last status line gives the figures.
run_one() {
  local target=$1 name=${1#fuzz_}
  local dir="$FUZZ_OUT/$name"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp "$CORPUS/$name"/* "$dir/corpus/" 2>/dev/null || true
  # An input that takes 10 s is a stall a peer could cause: it fails too.
  if "$BUILD_DIR/$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1; then
    local runs rate
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log")
    printf '%-26s ok      %10s ejecuciones  %7s/s\n' "$target" "$runs" "$rate"
  else
    printf '%-26s FALLÓ   (ver %s)\n' "$target" "$dir/log"
    grep -E 'ERROR|propiedad rota|SUMMARY|Test unit written' "$dir/log" | head -5
    return 1
  fi
}
export -f run_one
export BUILD_DIR FUZZ_SECONDS FUZZ_OUT CORPUS

echo "== fuzz: ${#targets[@]} objetivos, ${FUZZ_SECONDS} s cada uno, $FUZZ_JOBS a la vez (en $FUZZ_OUT)"
printf '%s\n' "${targets[@]}" | xargs -P "$FUZZ_JOBS" -I{} bash -c 'run_one "$@"' _ {}
