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
