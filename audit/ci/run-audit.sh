#!/usr/bin/env bash
# A shell's or a launcher's CI, in one step: installs zelk_test_helper's
# package, runs one of its audits with the project's own expectations, keeps
# the JUnit file and the page, and fails on any unexpected verdict. Copy it
# into your project beside github-workflow.yml, which runs it.
#
# usage: run-audit.sh PACKAGE shell|launch SUBJECT...
#   PACKAGE   zelk-test-helper_VERSION_ARCH.deb, installed with apt-get (as
#             root, or through sudo); zelk-test-helper-VERSION-Linux.tar.gz,
#             unpacked; or the source tarball zelk-test-helper-VERSION.tar.gz,
#             built and installed with CMake 3.25 and a C++17 compiler
#   SUBJECT   a shell ("dash", "./src/mysh -o posix") or a launcher command
#             line ("./mytool run {}"), as the audit takes it
# environment:
#   ZELK_EXPECT   the project's expectations, every verdict other than pass
#                 that it expects, a line each (default: none, every check
#                 must pass)
#   ZELK_RESULTS  the folder for audit.xml (JUnit) and audit.html (the
#                 page), made if missing (default: zelk-results)
# Exits 0 when every verdict is as expected, 1 when one is not, 2 for bad
# usage or a package that cannot be installed.
set -euo pipefail
shopt -s inherit_errexit  # a failed step of the install fails it
usage() {
    sed -n '/^# usage:/,/^# Exits/p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
[ $# -ge 3 ] || usage
package=$1 audit=$2
shift 2
case $audit in shell | launch) ;; *) usage ;; esac
[ -f "$package" ] || { echo "run-audit.sh: no package at $package" >&2; exit 2; }
results=${ZELK_RESULTS:-zelk-results}
expect=()
[ -z "${ZELK_EXPECT:-}" ] || expect=(--expect "$ZELK_EXPECT")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Where the package's programs are, once installed.
install_package() {
    case $package in
    *.deb)
        local sudo=()
        [ "$(id -u)" = 0 ] || sudo=(sudo)
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "$(realpath "$package")" >&2
        echo /usr/bin
        ;;
    *-Linux.tar.gz)
        tar -xzf "$package" -C "$work"
        echo "$work"/*/bin
        ;;
    *.tar.gz)
        tar -xzf "$package" -C "$work"
        (cd "$work"/*/ && cmake --preset release >&2 &&
            cmake --build --preset release --target zelk_test_helper >&2 &&
            cmake --install build --prefix "$work/prefix" >&2)
        echo "$work/prefix/bin"
        ;;
    *) echo "run-audit.sh: $package is no .deb and no .tar.gz" >&2 && exit 2 ;;
    esac
}

bin=$(install_package) || exit 2
"$bin/zelk-$audit-audit" --version
mkdir -p "$results"
status=0
"$bin/zelk-$audit-audit" "${expect[@]}" --format junit "$@" >"$results/audit.xml" || status=$?
"$bin/zelk-$audit-audit" "${expect[@]}" --format html "$@" >"$results/audit.html" || status=$((status ? status : $?))
case $status in
0) echo "every verdict as expected: $results/audit.xml, $results/audit.html" ;;
1) echo "unexpected verdicts: see $results/audit.xml, or open $results/audit.html" >&2 ;;
*) echo "the audit could not run (status $status): see above" >&2 ;;
esac
exit "$status"
