# Shared by .ci/run and its steps.

# Installs the Debian packages among "$@" that this machine lacks.
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  if [[ -z "${KORVAN_APT_UPDATED:-}" ]]; then
    apt-get update -qq
    export KORVAN_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

# Prints the tool a step tests: $1 when given, else the release build, made
# first with its korvan-in-place.
tool_to_test() {
  if [[ -n ${1:-} ]]; then
    echo "$1"
    return
  fi
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target korvan korvan-in-place >&2
  echo build/release/korvan
}

# Prints the korvan-in-place a step tests: $2 when given, else the one beside
# korvan $1; fails where there is none.
in_place_to_test() {
  local tool=${2:-$(dirname "$1")/korvan-in-place}
  [[ -x $tool ]] || { echo "no korvan-in-place at $tool" >&2; return 1; }
  echo "$tool"
}

