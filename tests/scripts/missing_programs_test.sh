#!/usr/bin/env bash
# scripts/common.sh with programs that tests need taken away: outside CI a missing one is
# named and the run goes on; under CI (CI=true) it is named and the run fails. Each case
# runs with a PATH of its own that holds only what the case gives it.
set -uo pipefail
source_tree=$(realpath "$(dirname "$0")/../..")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A folder of programs for a PATH: the basic tools, and each named stand-in.
programs() {
  local folder=$work/bin-$1
  shift
  mkdir -p "$folder"
  local tool
  for tool in bash sh realpath mkdir cut cat dirname; do ln -sf "$(command -v "$tool")" "$folder/$tool"; done
  for tool in "$@"; do
    case $tool in
      dotnet-failing)
        printf '#!/bin/sh\n[ "$1" = --version ] && echo 8.0.100 && exit 0\nexit 1\n' >"$folder/dotnet" ;;
      *) printf '#!/bin/sh\nexit 0\n' >"$folder/$tool" ;;
    esac
    chmod +x "$folder/${tool%-failing}"
  done
  echo "$folder"
}
fake_wine=$work/wine64
printf '#!/bin/sh\n' >"$fake_wine"
chmod +x "$fake_wine"

failures=0
# name, CI value, PATH folder, Wine, the call, expected status ("ok" or "fails"), a text
# that standard error must hold ("-" for none).
check() {
  local name=$1 ci=$2 path=$3 wine=$4 call=$5 expected=$6 said=$7
  local status=ok
  env -i PATH="$path" CI="$ci" TWVPN_WINE="$wine" bash -c \
    "set -euo pipefail; source '$source_tree/scripts/common.sh'; $call" >"$work/out" 2>"$work/err" || status=fails
  if [ "$status" != "$expected" ]; then
    echo "FAIL $name: the call $status, expected: $expected"; failures=$((failures + 1))
  elif [ "$said" != - ] && ! grep -qF -- "$said" "$work/err"; then
    echo "FAIL $name: standard error does not say \"$said\":"; cat "$work/err"; failures=$((failures + 1))
  elif [ "$call" != check_test_programs ] && [ -s "$work/out" ]; then
    echo "FAIL $name: a path was printed for an SDK that is not there: $(cat "$work/out")"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

none=$(programs none)
display=$(programs display Xvfb xvfb-run)
half_display=$(programs half Xvfb)
failing_dotnet=$(programs failing dotnet-failing)
sdk="restore_webview2_sdk $work/deps"

check "no dotnet outside CI" "" "$none" "$fake_wine" "$sdk" ok "the WebView2 SDK (no dotnet"
check "no dotnet under CI" true "$none" "$fake_wine" "$sdk" fails "CI: the WebView2 SDK (no dotnet"
check "a failed restore outside CI" "" "$failing_dotnet" "$fake_wine" "$sdk" ok "could not be restored"
check "a failed restore under CI" true "$failing_dotnet" "$fake_wine" "$sdk" fails "CI: the WebView2 SDK (Microsoft.Web.WebView2"
check "a failed restore fails the Windows build under CI" true "$failing_dotnet" "$fake_wine" \
  "fetch_brotli_source() { echo /brotli; }; build_tree() { echo built; }; build_windows_tree $work/win" fails \
  "CI: the WebView2 SDK"
check "every program there under CI" true "$display" "$fake_wine" check_test_programs ok -
check "no Xvfb under CI" true "$none" "$fake_wine" check_test_programs fails "CI: Xvfb"
check "no xvfb-run under CI" true "$half_display" "$fake_wine" check_test_programs fails "CI: Xvfb"
check "no Wine under CI" true "$display" "$work/no-wine" check_test_programs fails "CI: Wine ($work/no-wine)"
check "no Xvfb and no Wine outside CI" "" "$none" "$work/no-wine" check_test_programs ok "Wine ($work/no-wine) is missing"

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
