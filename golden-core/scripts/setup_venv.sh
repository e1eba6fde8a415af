#!/usr/bin/env bash
# Makes the app's virtual environment in the folder this is run from (the deploy runs
# `cd <zom dir> && bash scripts/setup_venv.sh`). The core needs the standard library only: without
# package lines in requirements.txt the environment gets no pip and nothing is downloaded.
set -euo pipefail
if grep -Eqv '^[[:space:]]*(#|$)' requirements.txt 2>/dev/null; then
  python3 -m venv .venv
  .venv/bin/pip install -q -r requirements.txt
else
  python3 -m venv --without-pip .venv
fi
