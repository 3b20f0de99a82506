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

# Prints the tool a step tests: $1 when given, else the release build, made first.
tool_to_test() {
  if [[ -n ${1:-} ]]; then
    echo "$1"
    return
  fi
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target korvan >&2
  echo build/release/korvan
}

# Whether Debian's user-mode kernel (linux.uml) can run a program on this host.
# Its 6.1 kernel panics at the first program it starts on some CPUs ("ptrace
# set fp regs failed", seen on an Intel Xeon with AMX under a 6.18 host
# kernel); the steps that need it then say so and skip.
uml_runs_programs() {
  local dir ok=1
  dir=$(mktemp -d /tmp/korvan-uml-probe-XXXXXX)
  printf '#!/bin/sh\necho UML-RUNS-PROGRAMS\npoweroff -f\n' >"$dir/init.sh"
  chmod +x "$dir/init.sh"
  (timeout 60 linux.uml root=/dev/root rootfstype=hostfs rootflags=/ rw mem=64M \
    uml_dir="$dir/uml" init="$dir/init.sh" con0=null,fd:1 con=null </dev/null >"$dir/console") 2>/dev/null || true
  grep -q '^UML-RUNS-PROGRAMS' "$dir/console" && ok=0
  ((ok == 0)) || grep -m1 -E 'fp regs failed|Kernel panic' "$dir/console" >&2 || true
  rm -rf "$dir"
  return "$ok"
}
