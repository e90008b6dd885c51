# Sourced by the process-level shell tests: free_port NAME sets the variable NAME to a loopback
# port nothing listens on, none of those this test took before.
taken=()
free_port() {
  local -n port=$1
  while true; do
    port=$((20000 + RANDOM % 40000))
    [[ " ${taken[*]} " == *" $port "* ]] && continue
    [[ -z $(ss -Htln "sport = :$port") ]] && break
  done
  taken+=("$port")
}
