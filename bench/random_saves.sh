#!/usr/bin/env bash
# The long run of the random-save test: many seeds, many saves each.
#   bench/random_saves.sh [seeds] [saves]     (default 20 seeds of 60 saves)
set -euo pipefail
cd "$(dirname "$0")/.."
QN_RANDOM_SEEDS="${1:-20}" QN_RANDOM_SAVES="${2:-60}" \
  python3 -m pytest tests/patcher/test_random_saves_e2e.py -q -n auto
