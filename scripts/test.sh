#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, plug-in,
# command-line and Octave tests, the installs by pip and by CMake, then the
# unit and plug-in tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer in a second build folder, and the engine tests
# under ThreadSanitizer in a third.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# How many tests a ctest run passed, from its own summary line.
passed() { sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$1"; }

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" | tee "$logs/release"

# The packages: pip's, built from the source tree into a throw-away venv, and
# `cmake --install` of the build above into throw-away prefixes, whole and by
# component; nothing is left behind, in the source tree or elsewhere.
bash tests/packaging/check-install.sh build | tee "$logs/packaging"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DBLOCKNLM_SANITIZE=ON
cmake --build build-sanitize -j "$jobs" --target core_tests run_tests engine_tests engine_portable_tests memory_budget_tests series_engine_tests mex_tests
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -L "core|run|engine|mex" |
  tee "$logs/sanitize"

# The threads of the engine, of its tiles and of a series once more under
# ThreadSanitizer.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
cmake --build build-tsan -j "$jobs" --target engine_tests series_engine_tests run_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "^(EngineEquivalence|TileEngine|SeriesEngine|TiledRun|NoiseLevel)\." |
  tee "$logs/tsan"

echo "test.sh: all passed: $(passed "$logs/release") tests (unit, plug-in, command-line, Octave, Python, contract)," \
  "$(sed -n 's/^packaging: \([0-9]*\) passed.*/\1/p' "$logs/packaging") packaging checks," \
  "$(passed "$logs/sanitize") under AddressSanitizer and UndefinedBehaviorSanitizer, $(passed "$logs/tsan") under ThreadSanitizer"
