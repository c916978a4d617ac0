# Shared by scripts/run and scripts/test: package installation and the CMake build.
# Sourced, not run.

# Debian 12 packages that building and testing need.
TWVPN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libbrotli-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev zlib1g-dev
  chromium fonts-dejavu-core openssl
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
