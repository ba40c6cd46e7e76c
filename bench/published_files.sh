# Sourced by the download benchmarks: the files they publish and the update-server that
# serves them.

# Fills directory $1 with 64 files of $2 MiB and 8 of 64 x $2 MiB of random bytes, read once
# so that every client then reads them from the page cache.
make_published_files() {
  mkdir -p "$1"
  for i in $(seq -w 1 64); do head -c $(($2 * 1024 * 1024)) /dev/urandom > "$1/small$i.bin"; done
  for i in $(seq 1 8); do head -c $(($2 * 64 * 1024 * 1024)) /dev/urandom > "$1/large$i.bin"; done
  cat "$1"/* > /dev/null
}

# Starts build $1's update-server on a free port of 127.0.0.1 publishing directory $2, its
# output going to file $3; sets server_pid and port once it listens.
start_update_server() {
  "$1/server/update-server" --root "$2" --listen 127.0.0.1:0 > "$3" 2> /dev/null &
  server_pid=$!
  for _ in $(seq 100); do grep -q listening "$3" 2>/dev/null && break; sleep 0.05; done
  port=$(sed -n 's/^listening on 127.0.0.1://p' "$3")
}

stop_update_server() {
  if [[ -n ${server_pid:-} ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  server_pid=
}
