#!/usr/bin/env bash
# The dashboard page in headless Chromium (playwright-core pinned in tests/browser).
set -euo pipefail

src=${QUELLAN_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
export QUELLAN_BUILD_DIR=${QUELLAN_BUILD_DIR:-$src/build}
export QUELLAN_BINARY=${QUELLAN_BINARY:-$QUELLAN_BUILD_DIR/quellan}

if [[ ! -x $QUELLAN_BINARY ]]; then
  echo "browser.sh: no agent binary at $QUELLAN_BINARY" >&2
  exit 1
fi
command -v node >/dev/null || { echo "browser.sh: node is not installed (scripts/setup)" >&2; exit 1; }

cd "$src/tests/browser"
if [[ ! -d node_modules/playwright-core ]]; then
  npm ci --no-audit --no-fund --silent
fi
exec node dashboard.test.js
