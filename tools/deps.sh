# Sourced by the scripts in tools/: installs the Debian packages that a step
# needs when they are missing, with sudo unless already root.
need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing ${missing[*]} ..." >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libhiredis-dev libsystemd-dev prometheus-cpp-dev)
TEST_PACKAGES=(libgtest-dev redis-server util-linux prometheus haproxy logrotate)

build_jobs() { nproc 2>/dev/null || echo 2; }
