#!/bin/sh
# Installs the Debian packages a profile of work needs, or says how.
#
#   sh tools/install-deps.sh [build|test]
#
#   build   the programs and make demo: CMake, Ninja, a C++ compiler, make,
#           pkg-config (the demo adds pictures to its run when ffmpeg is
#           there, and does without it)
#   test    make test, make fuzz and .ci/run: the build packages, plus
#           GoogleTest, the reference decoders ffmpeg and mpeg2dec, and clang
#           with its sanitizer and libFuzzer runtimes
#
# Missing packages are installed with apt-get when the script runs as root;
# otherwise it prints the command that installs them and fails.  Nothing is
# done when everything is there.
#
#   QV_DEPS_DRY_RUN=1     print what would be installed, install nothing
#                         (status 0 when nothing is missing, else 1)
#   QV_DEPS_EXTRA="a b"   more packages to require (for trying the script)
set -eu

profile=${1:-build}
build_pkgs="cmake ninja-build g++ make pkgconf"
test_pkgs="libgtest-dev ffmpeg mpeg2dec clang libclang-rt-14-dev"

case $profile in
  build) pkgs=$build_pkgs ;;
  test) pkgs="$build_pkgs $test_pkgs" ;;
  *)
    echo "install-deps: unknown profile '$profile' (build or test)" >&2
    exit 2
    ;;
esac
pkgs="$pkgs ${QV_DEPS_EXTRA:-}"

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-deps: no dpkg-query here; install by hand: $pkgs" >&2
  exit 1
fi

missing=
for p in $pkgs; do
  # "install ok installed" only for a package that is really installed (not
  # one removed with its configuration files left behind).
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case $status in
    *" installed") ;;
    *) missing="$missing $p" ;;
  esac
done
missing=${missing# }

if [ -z "$missing" ]; then
  exit 0
fi

if [ "${QV_DEPS_DRY_RUN:-0}" = 1 ]; then
  echo "install-deps: missing for '$profile': $missing"
  echo "apt-get install -y $missing"
  exit 1
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: packages missing for '$profile': $missing" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get install -y $missing" >&2
  exit 1
fi

echo "install-deps: installing $missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update
# shellcheck disable=SC2086 # one word per package
apt-get install -y $missing
