# Sourced by the tests that serve recordings through a real super-server on loopback and
# fetch them with curl, a real client.

# Whether something listens on the TCP port (IPv4 or IPv6), from the kernel's tables.
listening() {
  local hex
  hex=$(printf ':%04X' "$1")
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v port="$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { found = 1 } END { exit !found }'
}

# Starts a server with `$1 PORT` on a free port, retrying with another port when the chosen
# one is taken meanwhile. The start function runs the server in the background and sets
# server_pid; on return, port holds the port it listens on.
serve_on_free_port() {
  local start=$1 tries deadline
  for tries in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    listening "$port" && continue
    "$start" "$port"
    deadline=$((SECONDS + 20))
    while kill -0 "$server_pid" 2>/dev/null && ((SECONDS < deadline)); do
      listening "$port" && return 0
      sleep 0.1
    done
    stop_server
  done
  echo "no super-server came up" >&2
  return 1
}

stop_server() {
  if [[ -n "${server_pid:-}" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}

# Fetches the URL with curl and compares it with the file, byte for byte.
fetch_same() {
  local url=$1 file=$2 out
  out=$(mktemp /tmp/kvfetch.XXXXXX)
  if ! curl --silent --show-error --max-time 120 --output "$out" "$url"; then
    rm -f "$out"
    echo "FAIL: curl $url" >&2
    return 1
  fi
  if ! cmp "$out" "$file"; then
    echo "FAIL: $url differs from $file ($(stat -c %s "$out") of $(stat -c %s "$file") bytes)" >&2
    rm -f "$out"
    return 1
  fi
  rm -f "$out"
  echo "ok: $url is $file byte for byte ($(stat -c %s "$file") bytes)"
}
