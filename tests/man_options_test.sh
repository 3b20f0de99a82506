#!/usr/bin/env bash
# Each program's options as it shows them (korvan's usage, korvan-in-place's
# --help) against its manual page's OPTIONS, both ways: the same options,
# spelt the same, paired the same, in the same order.
#
#   tests/man_options_test.sh KORVAN KORVAN_IN_PLACE korvan.1 korvan-in-place.1
set -euo pipefail
korvan=$1
korvan_in_place=$2
korvan_page=$3
in_place_page=$4

# A page's options, one entry a line ("-f, --force"): each .TP's tag line.
page_options() {
  sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$1" |
    awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' |
    sed -E 's/^\.(B|BR|I|IR) //; s/\\-/-/g; s/ ", " /, /g; s/"//g'
}

# korvan-in-place's --help: the lines indented two blanks, then a dash,
# less the text after the column of blanks.
help_options() {
  "$korvan_in_place" --help | sed -nE 's/^ {2,}(-[^ ]*(, -[^ ]*)*)( {2,}.*)?$/\1/p'
}

# korvan's usage shows its forms; the options are the words with a dash.
usage_options() {
  "$korvan" -V 2>&1 >/dev/null | grep -oE '(^| )-[A-Za-z]+' | sed 's/^ //' || true
}

status=0
compare() {
  local what=$1 shown=$2 page=$3
  if [[ "$shown" != "$page" ]]; then
    echo "FAIL: $what differs from its manual page's OPTIONS"
    diff <(echo "$shown") <(echo "$page") | sed 's/^/  /' || true
    status=1
  elif [[ -z "$shown" ]]; then
    echo "FAIL: $what shows no option"
    status=1
  else
    echo "ok: $what: $(echo "$shown" | paste -sd ' ' -)"
  fi
}
compare "korvan's usage" "$(usage_options)" "$(page_options "$korvan_page")"
compare "korvan-in-place --help" "$(help_options)" "$(page_options "$in_place_page")"
exit $status
