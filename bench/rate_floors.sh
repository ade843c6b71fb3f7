#!/bin/bash
# The two rate rows of the agent and the floors under them, interleaved:
# files_bench.py --only rate --cpus 3, road_floor over one file and over
# 1,000 files, three rounds. Run from a RelWithDebInfo build in build/.
cd "$(dirname "$0")/.."
for i in 1 2 3; do
  echo "round $i $(uptime | sed 's/.*load/load/')"
  python3 bench/files_bench.py --build build --only rate --cpus 3 2>&1 | grep "^rate"
  build/bench/road_floor --cpu 3
  build/bench/road_floor --cpu 3 --files 1000
done
