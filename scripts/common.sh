# Shared by scripts/run and scripts/test: package installation and the CMake build.
# Sourced, not run.

# Debian 12 packages that building and testing need.
TWVPN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libbrotli-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev zlib1g-dev
  chromium fonts-dejavu-core openssl
  util-linux iproute2
)
# Node.js from Debian only where the machine has none of its own: Debian's npm cannot
# be installed beside a newer Node.js.
command -v npm >/dev/null 2>&1 || TWVPN_PACKAGES+=(nodejs npm)

# Installs whatever of the given packages is missing, with one apt-get update.
install_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures and builds into the folder $1 with any extra CMake arguments.
build_tree() {
  local folder=$1
  shift
  cmake -S . -B "$folder" -G Ninja "$@"
  cmake --build "$folder" --parallel "$(nproc)"
}

# Runs a command in a private network namespace with a loopback of its own, so the fixed
# ports that tests bind neither meet nor are blocked by anything else on this machine
# (another test run, a proxy client on 20808). Needs root or user namespaces; where the
# system allows neither, runs the command as it is and says so once.
run_in_private_network() {
  if [ -z "${private_network_checked:-}" ]; then
    private_network_checked=1
    private_network=()
    local candidate
    for candidate in "unshare --net" "unshare --user --map-root-user --net"; do
      if $candidate -- ip link set lo up 2>/dev/null; then
        read -ra private_network <<<"$candidate"
        break
      fi
    done
    [ ${#private_network[@]} -gt 0 ] ||
      echo "no private network namespace here: tests use this machine's loopback ports"
  fi
  if [ ${#private_network[@]} -eq 0 ]; then
    "$@"
  else
    "${private_network[@]}" -- sh -c 'ip link set lo up && exec "$@"' run_in_private_network "$@"
  fi
}
