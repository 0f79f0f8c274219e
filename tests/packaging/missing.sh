# Sourced by the packaging checks, for the programs they run that
# scripts/deps installs. Without one, a check is skipped on a developer's
# machine and says what to install; where CI=true the program is meant to be
# there, and a skip would quietly hide a check that never ran, so there it
# fails instead.

in_ci() { [ "${CI:-}" = true ] || [ "${CI:-}" = 1 ]; }

# need PROGRAM PACKAGE: the whole check needs PROGRAM; without it, ends the
# check (exit 77, "skipped", or 1 under CI=true).
need() {
  command -v "$1" >/dev/null && return 0
  if in_ci; then
    echo "FAIL: $1 not found (package $2; CI=true, and scripts/deps installs it)"
    exit 1
  fi
  echo "SKIP: $1 not found (package $2; scripts/deps installs it)"
  exit 77
}

# have PROGRAM PACKAGE: one part of the check needs PROGRAM; false (and a
# note) when it is missing, so that the part is left out, or exit 1 under
# CI=true.
have() {
  command -v "$1" >/dev/null && return 0
  if in_ci; then
    echo "FAIL: $1 not found (package $2; CI=true, and scripts/deps installs it)"
    exit 1
  fi
  echo "note: $1 not found (package $2): that part is not checked"
  return 1
}
