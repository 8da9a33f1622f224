#!/usr/bin/env bash
# Installs the front end's packages from the lock file when they are missing or older than it, and
# builds web/dist when it is missing or older than any source. With --deps-only it only installs.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "web: npm ci" >&2
  npm ci --no-audit --no-fund --loglevel=error
fi
[[ "${1:-}" == "--deps-only" ]] && exit 0

stamp=dist/index.html
if [[ ! -f "$stamp" ]] || [[ -n "$(find src public index.html package.json package-lock.json vite.config.ts \
  svelte.config.js tsconfig.json scripts ../scripts/demo-data -newer "$stamp" -print -quit)" ]]; then
  echo "web: vite build" >&2
  npx --no-install vite build --logLevel warn
  # The compressed copies of the stamp after it, so they are never older than their file.
  touch -c "$stamp" "$stamp.gz" "$stamp.br"
fi
