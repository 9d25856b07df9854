# Debian 12 packages the project needs. Sourced by scripts/run and scripts/test.
# Build toolchain and libraries.
KORVANE_BUILD_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libyaml-cpp-dev libpq-dev libqrencode-dev libpng-dev libcurl4-openssl-dev
  libldap2-dev libxml2-dev libxmlsec1-dev zlib1g-dev libcrypt-dev prometheus-cpp-dev
)
# The database server.
KORVANE_RUN_PACKAGES=(postgresql-15 postgresql-client-15 openssl curl ca-certificates)
# Test frameworks and the independent peers the tests talk to.
KORVANE_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  oathtool zbar-tools freeradius-utils radsecproxy python3-pyrad python3-aiosmtpd python3-dkim python3-pyotp python3-yaml
  python3-cryptography python3-prometheus-client python3-lxml python3-xmlsec clang-format nodejs slapd ldap-utils
  chromium fonts-noto-cjk
)
# npm tools the tests run, pinned, installed under build/npm (scripts/test).
KORVANE_NPM_PACKAGES=(@seriousme/openapi-schema-validator@2.11.0 playwright-core@1.66.0)
# Load scripts under bench/ (not needed by scripts/test): the load generator, the reference
# HTTP server, the profiler and the code generator for the verification load.
KORVANE_BENCH_PACKAGES=(wrk nginx-light linux-perf oathtool)
# Building the Debian package (scripts/package) and checking the service unit.
KORVANE_PACKAGE_PACKAGES=(dpkg-dev fakeroot file systemd)

# The fuzzing toolchain (tests/fuzz/run.sh only; clang 16 is the first clang whose C++23 mode
# works with libstdc++ 12's std::expected).
KORVANE_FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)

# Installs whatever of the given packages is missing (as root; uses sudo otherwise).
korvane_install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing packages: ${missing[*]}"
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
}

# Installs the given pinned npm packages under a directory unless each is there at that version.
korvane_install_npm() {
  local dir=$1
  shift
  local p name version
  local missing=()
  for p in "$@"; do
    name=${p%@*}
    version=${p##*@}
    grep -qs "\"version\": *\"$version\"" "$dir/node_modules/$name/package.json" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  # Some nodejs builds carry npm themselves and conflict with Debian's npm package.
  command -v npm >/dev/null || korvane_install_packages npm
  echo "Installing npm packages: ${missing[*]}"
  mkdir -p "$dir"
  # All of them in one call: an install without a package.json prunes whatever it was not given.
  npm install --prefix "$dir" --no-audit --no-fund --no-save --silent "$@"
}
