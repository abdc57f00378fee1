#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test:
# the C++ core tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# a short run of each fuzz target, and the Python tests against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

debian_packages=(libgtest-dev clang libclang-rt-14-dev libeccodes-data)
missing=()
for p in "${debian_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing Debian packages: ${missing[*]} (install them as root)" >&2
    exit 1
  fi
fi

python3 -m pip install -q --upgrade pip
python3 -m pip install -q ".[test]" cmake ninja

echo "== C++ core tests (ASan + UBSan)"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUORVEL_MODULE=OFF -DQUORVEL_TESTS=ON -DQUORVEL_SANITIZE=ON >/dev/null
cmake --build build/sanitize
(cd build/sanitize && ctest --output-on-failure -j2)  # each test its own process and files

echo "== fuzz targets, a short run each (ASan + UBSan + libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_MODULE=OFF -DQUORVEL_FUZZ=ON -DQUORVEL_SANITIZE=ON >/dev/null
cmake --build build/fuzz
# Real files that each target starts from.
starting_inputs() {
  case "$1" in
    fuzz_message|fuzz_decode|fuzz_engine|fuzz_write) ls tests/data/*/*.bufr ;;
    *) ls fuzz/"$1".inputs/* 2>/dev/null || true ;;
  esac
}
fuzz_seconds=${QUORVEL_FUZZ_SECONDS:-20}
for target in build/fuzz/fuzz_*; do
  name=$(basename "$target")
  work=$(mktemp -d)
  for f in $(starting_inputs "$name"); do cp "$f" "$work"/; done
  # Slow, crashing or leaking inputs are kept under build/, not in the clone's root.
  "$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 -artifact_prefix="build/fuzz/$name-" "$work" \
    > "build/fuzz/$name.log" 2>&1 || { tail -40 "build/fuzz/$name.log"; exit 1; }
  echo "$name: $(grep -E '^Done' "build/fuzz/$name.log" || tail -1 "build/fuzz/$name.log")"
  rm -rf "$work"
done

echo "== Python tests"
cd "$root/tests"  # so that the installed package, not the source tree, is imported
PYTHONDEVMODE=1 python3 -m pytest -c "$root/pyproject.toml" --rootdir "$root" "$root/tests/python"

echo "== Python tests against the module built with ASan + UBSan"
# The interpreter is not built with ASan, so the runtime is preloaded; the
# interpreter's own allocations that live until exit are not leaks of ours.
cd "$root"
CXX=g++ cmake -S . -B build/asan-module -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_SANITIZE=ON -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build build/asan-module
# The package as installed, with both native modules from the sanitized build.
stage="$root/build/asan-module/stage"
rm -rf "$stage" && mkdir -p "$stage"
cp -r "$root/python/quorvel" "$stage/"
cp build/asan-module/_quorvel*.so "$stage/"
cp build/asan-module/_engine*.so "$stage/quorvel/"
cd "$root/tests"
LD_PRELOAD="$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0 \
  PYTHONPATH="$stage" PYTHONDEVMODE=1 \
  python3 -m pytest -q -p no:cacheprovider -c "$root/pyproject.toml" --rootdir "$root" "$root/tests/python"
