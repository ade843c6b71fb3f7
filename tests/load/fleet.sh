#!/usr/bin/env bash
# The simulated fleet, small: 20 agents through vmagent into two
# victoria-metrics nodes, one of them stopped for 10 s mid-run; both nodes must
# end with exactly the lines written (bench/fleet/run, which `make bench` runs at 200).
set -euo pipefail
# Twenty sanitized agents prove nothing the plain build does not, at many times the cost.
if [[ -n ${QUELLAN_SANITIZE:-} ]]; then
  echo "fleet: skipped in the ${QUELLAN_SANITIZE} sanitizer build"
  exit 77
fi
exec bash "$(dirname "$0")/../../bench/fleet/run" 20 600 10
