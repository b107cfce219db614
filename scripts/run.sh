#!/usr/bin/env bash
# Installs what is missing, builds the programs `counter` and `tallbrook` (release build), and
# serves `counter` as a CGI program through lighttpd (or Apache, with --apache) on 127.0.0.1
# (port 8080, or the PORT argument) until Ctrl-C. The runtime folder, with the database, is
# build/runtime (build/runtime-apache for Apache).
# Usage: scripts/run.sh [--apache] [PORT]
set -euo pipefail
cd "$(dirname "$0")/.."
server=lighttpd
if [[ "${1:-}" == "--apache" ]]; then
  server=apache
  shift
fi
port=${1:-8080}
if [[ $server == apache ]]; then scripts/install-deps.sh --apache; else scripts/install-deps.sh; fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROW_TESTS=OFF -DKESTROW_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
echo "Built: build/release/webadmin/counter and build/release/adminutil/tallbrook" >&2
if [[ $server == apache ]]; then
  exec scripts/serve-apache.sh build/release/webadmin/counter build/runtime-apache "$port"
fi
exec scripts/serve.sh build/release/webadmin/counter build/runtime "$port"
