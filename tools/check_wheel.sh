#!/usr/bin/env bash
# Builds the wheel, installs it with the test dependencies into a fresh virtual
# environment, and runs the Python tests against it with no C or C++ compiler on
# PATH: what a user who installs the wheel has. Slow (a package build and a full
# install), so not part of CI.
#
#   bash tools/check_wheel.sh            # keeps nothing
#   KEEP=1 bash tools/check_wheel.sh     # leaves the wheel, venv and log in the printed folder
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-wheel.XXXXXX")
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
echo "== working in $work"

echo "== pip wheel"
"$python" -m pip wheel -q --no-deps -w "$work/wheels" "$root"
wheel=$(ls "$work"/wheels/quorvel-*.whl)
echo "   $(basename "$wheel")"

echo "== fresh venv: the wheel and its test extra"
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$wheel[test]"

# A PATH that holds every program of today's PATH but the compilers and linkers, so
# that any build step (an sdist fallback, a compiled test helper) fails instead of
# quietly succeeding.
mkdir "$work/bin"
IFS=: read -r -a dirs <<< "$PATH"
for dir in "${dirs[@]}"; do
  [ -d "$dir" ] || continue
  for program in "$dir"/*; do
    name=$(basename "$program")
    case "$name" in
      cc|c++|cpp|gcc|g++|clang|clang++|clang-[0-9]*|clang++-[0-9]*|*-gcc|*-g++|*-gcc-[0-9]*|*-g++-[0-9]*|\
      gcc-[0-9]*|g++-[0-9]*|ld|ld.*|*-ld|cmake|ninja) continue ;;
    esac
    [ -e "$work/bin/$name" ] || ln -s "$program" "$work/bin/$name"
  done
done
export PATH="$work/venv/bin:$work/bin"
for compiler in cc c++ gcc g++ clang clang++ cmake; do
  if command -v "$compiler" >/dev/null; then echo "a compiler is still on PATH: $(command -v "$compiler")"; exit 1; fi
done

echo "== the tests, against the installed wheel"
cd "$work"   # not the checkout: python/quorvel must not shadow the installed package
python -c 'import quorvel, _quorvel, sys; where = quorvel.__file__; print("   quorvel from", where); sys.exit(0 if where.startswith(sys.prefix) else 1)'
python -m pytest -c "$root/pyproject.toml" --rootdir "$root" -p no:cacheprovider -q "$root/tests/python" 2>&1 | tee "$work/pytest.log" | tail -5
exit "${PIPESTATUS[0]}"
