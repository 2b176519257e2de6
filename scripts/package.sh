#!/usr/bin/env bash
# Builds the Debian packages in build-pkg/ with CPack (docs/install.md):
#
#   pelmora-cli_<version>_<arch>.deb   the command line and the simulator, their
#                                      manual pages, completion for bash and zsh,
#                                      the udev rule for USB serial adapters
#   pelmora_<version>_<arch>.deb       the window program, its manual page,
#                                      desktop entry and icon (when the build
#                                      has the window program)
#
# and beside each one its debug symbols, <name>-dbgsym_<version>_<arch>.deb.
# The programs are built with the distribution's hardening flags
# (dpkg-buildflags) and installed stripped. The version is the project's
# with the Debian revision of the newest entry of packaging/changelog, which
# must be for the project's version.
#
# Standard output carries only the paths of the two packages, one a line,
# pelmora-cli first; the build's own output goes to standard error and to
# build-pkg/build.log. A build whose compiler or linker warned fails: the
# warnings are printed (a build that had nothing to compile cannot show
# them again; CI builds from scratch).
#
# Environment:
#   PELMORA_JOBS        parallel build jobs (default: the number of cores)
#   PELMORA_MAINTAINER  the packages' Maintainer field, "Name <address>"
#                       (default: Pelmora developers <pelmora@pelmora.org>)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >&2
jobs=${PELMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}

# The distribution's flags, with every hardening feature (bindnow too).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)

maintainer=(-UPELMORA_MAINTAINER)  # back to the default of packaging/Package.cmake
[ -n "${PELMORA_MAINTAINER:-}" ] && maintainer=(-DPELMORA_MAINTAINER="$PELMORA_MAINTAINER")

mkdir -p build-pkg
log=build-pkg/build.log
# Release for NDEBUG; the optimisation level is the distribution's (-O2 in
# CXXFLAGS), so the Release default of -O3 is not added.
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  -DPELMORA_TESTS=OFF -DPELMORA_ASAN=OFF -DPELMORA_TSAN=OFF "${maintainer[@]}" >&2
set +e
cmake --build build-pkg -j"$jobs" --target packaged-programs package-files 2>&1 | tee "$log" >&2
built=${PIPESTATUS[0]}
set -e
[ "$built" -eq 0 ] || { echo "package.sh: the build failed (build-pkg/build.log)" >&2; exit 1; }
if grep -E -i '(^|[^a-z])warning:' "$log" >&2; then
  echo "package.sh: the build warned (above, and in build-pkg/build.log): the packages are built warning-free" >&2
  exit 1
fi

rm -f build-pkg/*.deb build-pkg/*.ddeb
(cd build-pkg && cpack -G DEB) >&2
version=$(dpkg-deb -f build-pkg/pelmora-cli_*.deb Version)
logged=$(dpkg-parsechangelog -l packaging/changelog -S Version)
if [ "$version" != "$logged" ]; then
  echo "package.sh: the packages are version $version, the newest entry of packaging/changelog is" \
    "$logged: add an entry for this version at its top" >&2
  exit 1
fi
ls build-pkg/pelmora-cli_*.deb
ls build-pkg/pelmora_*.deb 2>/dev/null || true
