# The Debian packages tovrin builds, tests and runs with, and the function
# that installs the missing ones (through sudo when not root). Sourced by
# scripts/test.sh and scripts/demo.sh.

PACKAGES=(g++ clang-14 libclang-rt-14-dev cmake make pkg-config ccache libsqlite3-dev libpq-dev libhiredis-dev
  nlohmann-json3-dev libhowardhinnant-date-dev tzdata libgtest-dev libbenchmark-dev
  python3-dev python3-pytest python3-cloudpickle python3-pip python3-setuptools
  python3-wheel postgresql redis-server)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

