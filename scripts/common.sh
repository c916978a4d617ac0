# Shared by scripts/run and scripts/test: package installation and the CMake build.
# Sourced, not run.

# Debian 12 packages that building and starting the program need (scripts/run): the
# toolchain, the libraries, a font with Cyrillic for the page, and an X server for machines
# without a display.
TWVPN_RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libbrotli-dev libasio-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev fonts-dejavu-core xvfb xauth
)
# What making the Debian package needs besides (scripts/package): dpkg-shlibdeps.
TWVPN_PACKAGE_PACKAGES=(dpkg-dev)
# Debian 12 packages that building and testing need (scripts/test): the above, the test
# libraries, the page tests' browser, for the whole-program tests a window manager, an
# XEmbed tray, X input and screenshots, and the desktop's proxy settings as users have
# them (GNOME's schemas, dconf, a session bus, GLib's GNOME proxy resolver).
TWVPN_PACKAGES=(
  "${TWVPN_RUN_PACKAGES[@]}"
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev zlib1g-dev
  chromium openssl
  util-linux iproute2
  openbox trayer xdotool x11-utils imagemagick python3
  "${TWVPN_PACKAGE_PACKAGES[@]}" lintian desktop-file-utils appstream libcap2-bin
  gsettings-desktop-schemas dconf-service dbus glib-networking python3-gi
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

# Says on standard error that `what` is missing and what that leaves out. Under CI
# (CI=true) it fails as well: a CI run that quietly leaves tests out passes without them.
missing_for_tests() {
  local what=$1 consequence=$2
  if [ "${CI:-}" = true ]; then
    echo "CI: $what is missing: $consequence" >&2
    return 1
  fi
  echo "$what is missing: $consequence" >&2
}

# Wine, which runs the Windows build's tests.
TWVPN_WINE=${TWVPN_WINE:-/usr/lib/wine/wine64}

# The programs that whole groups of tests run on: Xvfb for every test on a display, Wine
# for the Windows build's tests.
check_test_programs() {
  local status=0
  command -v Xvfb >/dev/null 2>&1 && command -v xvfb-run >/dev/null 2>&1 ||
    missing_for_tests "Xvfb (Xvfb and xvfb-run)" "the tests on a display cannot run" || status=1
  [ -x "$TWVPN_WINE" ] || missing_for_tests "Wine ($TWVPN_WINE)" "the Windows build's tests cannot run" || status=1
  return $status
}

# The Windows build: Debian's MinGW-w64 cross-compiler, Wine for its tests, GoogleTest's
# source, and the tools that fetch and unpack Debian source packages.
TWVPN_WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 googletest dpkg-dev
  icoutils xvfb xauth nsis
)
# The WebView2 SDK's NuGet package, pinned.
TWVPN_WEBVIEW2_VERSION=1.0.3719.77

# Prints the system's own Debian archive entries (the main archive, not security or
# third-party ones) as one-line deb-src entries, so source packages come from the mirror
# that this machine already uses.
debian_source_entries() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && sed -n -E 's#^deb (\[[^]]*\] )?([a-z]+://[^ ]*/debian/?) ([a-z]+) (.*)$#deb-src \1\2 \3 \4#p' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v RS= '/Types:[^\n]*deb/ {
      uris = ""; suites = ""; components = ""; key = ""
      n = split($0, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] ~ /^URIs:/) { sub(/^URIs: */, "", lines[i]); uris = lines[i] }
        if (lines[i] ~ /^Suites:/) { sub(/^Suites: */, "", lines[i]); suites = lines[i] }
        if (lines[i] ~ /^Components:/) { sub(/^Components: */, "", lines[i]); components = lines[i] }
        if (lines[i] ~ /^Signed-By:/) { sub(/^Signed-By: */, "", lines[i]); key = lines[i] }
      }
      if (uris !~ /\/debian\/?$/) next
      split(suites, each, " ")
      for (j in each) if (each[j] !~ /-/) {
        printf "deb-src %s%s %s %s\n", (key ? "[signed-by=" key "] " : ""), uris, each[j], components
      }
    }' "$file"
  done
}

# Prints the path of Brotli's source tree for the Windows build, unpacked from Debian's
# source package into $1 on first use. A private apt configuration with a deb-src entry
# for bookworm fetches it, so the system's apt sources stay as they are.
fetch_brotli_source() {
  local folder
  folder="$(realpath -m "$1")/brotli"
  local tree
  tree=$(find "$folder" -mindepth 1 -maxdepth 1 -type d -name 'brotli-*' 2>/dev/null | head -n 1)
  if [ -z "$tree" ]; then
    mkdir -p "$folder/apt/lists/partial" "$folder/apt/parts" "$folder/apt/cache"
    debian_source_entries >"$folder/apt/sources.list"
    local apt_options=(
      -o "Dir::Etc::SourceList=$folder/apt/sources.list" -o "Dir::Etc::SourceParts=$folder/apt/parts"
      -o "Dir::State::Lists=$folder/apt/lists" -o "Dir::Cache=$folder/apt/cache"
      -o "APT::Sandbox::User=root"
    )
    apt-get "${apt_options[@]}" -qq update >&2
    (cd "$folder" && apt-get "${apt_options[@]}" -qq source --only-source brotli >&2)
    tree=$(find "$folder" -mindepth 1 -maxdepth 1 -type d -name 'brotli-*' | head -n 1)
  fi
  [ -f "$tree/c/include/brotli/decode.h" ] || { echo "no Brotli source in $folder" >&2; return 1; }
  echo "$tree"
}

# Prints the path of the restored WebView2 SDK package, restored into $1 on first use by
# `dotnet restore` of a project that only references it; prints nothing when there is no
# .NET SDK or the registry does not serve the package, and fails then under CI.
restore_webview2_sdk() {
  local folder
  folder="$(realpath -m "$1")/webview2"
  local package=$folder/packages/microsoft.web.webview2/$TWVPN_WEBVIEW2_VERSION
  if [ ! -f "$package/build/native/include/WebView2.h" ]; then
    if ! command -v dotnet >/dev/null 2>&1; then
      missing_for_tests "the WebView2 SDK (no dotnet to restore it)" \
        "the Windows program is built without its web view host, and its tests are left out"
      return
    fi
    local framework
    framework="net$(dotnet --version | cut -d. -f1).0"
    mkdir -p "$folder/project"
    cat >"$folder/project/restore.csproj" <<CSPROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>$framework</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include="Microsoft.Web.WebView2" Version="$TWVPN_WEBVIEW2_VERSION" />
  </ItemGroup>
</Project>
CSPROJ
    if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
        dotnet restore "$folder/project/restore.csproj" --packages "$folder/packages" >&2; then
      missing_for_tests "the WebView2 SDK (Microsoft.Web.WebView2 $TWVPN_WEBVIEW2_VERSION could not be restored)" \
        "the Windows program is built without its web view host, and its tests are left out"
      return
    fi
  fi
  echo "$package"
}

# Configures and builds the Windows program and its tests into the folder $1 with the
# MinGW-w64 toolchain; extra CMake arguments follow.
build_windows_tree() {
  local folder=$1
  shift
  local deps=$folder/deps
  local brotli webview2
  brotli=$(fetch_brotli_source "$deps") || return 1
  webview2=$(restore_webview2_sdk "$deps") || return 1
  # The page packer runs at build time, so it is built for this machine first.
  cmake -S tools -B "$folder/host-tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$folder/host-tools" --parallel "$(nproc)"
  build_tree "$folder" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DTWVPN_BUILD_BENCH=OFF "-DTWVPN_BROTLI_SOURCE=$brotli" "-DTWVPN_WEBVIEW2_SDK=$webview2" \
    "-DTWVPN_HOST_PACKER=$(realpath "$folder/host-tools/twvpn_pack")" "-DTWVPN_WINE=$TWVPN_WINE" "$@"
}
