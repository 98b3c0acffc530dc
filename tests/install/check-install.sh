#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the two programs on their own (no sanitizers, no tests), installs them into a
# temporary prefix, checks that everything a Debian desktop looks for is there and valid,
# builds the .deb and lets lintian judge it.
#   check-install.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
build=$work/build
prefix=$work/prefix
rm -rf "$prefix" "$build"/_CPack_Packages "$build"/*.deb
mkdir -p "$work"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Build type None: no optimisation flags, the quickest build that packs the same files.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DVELMORA_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j 2
cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
problem() {
    echo "FAIL: $*" >&2
    fail=1
}

id=org.example.velmora.Velmora
expected=(bin/velmora bin/velmora-cli
          share/applications/$id.desktop share/metainfo/$id.metainfo.xml
          share/man/man1/velmora.1.gz share/man/man1/velmora-cli.1.gz
          share/doc/velmora/copyright share/doc/velmora/changelog.gz
          lib/systemd/user/velmora-keep.service share/doc/velmora/examples/velmora-keep-system.service)
for ts in "$src"/translations/velmora_*.ts; do
    name=$(basename "$ts" .ts)
    expected+=(share/velmora/translations/$name.qm)
done
for size in 16 22 24 32 48 64 128 256; do
    expected+=(share/icons/hicolor/${size}x${size}/apps/velmora.png)
done
for f in "${expected[@]}"; do
    [ -e "$prefix/$f" ] || problem "not installed: $f"
done
for size in 16 22 24 32 48 64 128 256; do
    f=$prefix/share/icons/hicolor/${size}x${size}/apps/velmora.png
    [ -e "$f" ] && [ "$(file -b "$f" | grep -o "$size x $size")" = "$size x $size" ] || problem "icon $f is not $size x $size"
done

# The licence: MIT in the machine-readable copyright file and in the AppStream metadata.
grep -qx "License: MIT" "$prefix/share/doc/velmora/copyright" || problem "copyright names no MIT licence"
grep -q "<project_license>MIT</project_license>" "$prefix/share/metainfo/$id.metainfo.xml" ||
    problem "AppStream metadata names no project licence"
for unit in lib/systemd/user/velmora-keep.service share/doc/velmora/examples/velmora-keep-system.service; do
    # The unit names the installed program; systemd-analyze checks the rest.
    grep -q "^ExecStart=/.*/bin/velmora-cli keep" "$prefix/$unit" || problem "$unit: ExecStart"
    if command -v systemd-analyze >/dev/null; then
        out=$(systemd-analyze verify --man=no "$prefix/$unit" 2>&1 | grep -v 'is not executable' || true)
        [ -z "$out" ] || problem "$unit: $out"
    fi
done

desktop-file-validate "$prefix/share/applications/$id.desktop" || problem "desktop-file-validate"
appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" || problem "appstreamcli validate"

# grep reads to the end: with -q it would stop early and the longer help could meet a closed pipe.
"$prefix/bin/velmora-cli" --help | grep "^Exit status:" >/dev/null || problem "velmora-cli --help"
"$prefix/bin/velmora-cli" --version | grep -qx "velmora-cli [0-9.]*" || problem "velmora-cli --version"
for page in velmora velmora-cli; do
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
        "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null) || problem "man $page fails"
    [ -z "$warnings" ] || problem "man $page: $warnings"
done

(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/velmora_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libqt6widgets6; do
    grep -q "$lib" <<<"$depends" || problem "Depends lacks $lib (dpkg-shlibdeps did not run?)"
done
# The package carries the translations and the copyright file with the licence.
contents=$(dpkg-deb -c "$deb")
for ts in "$src"/translations/velmora_*.ts; do
    name=$(basename "$ts" .ts)
    grep -q "/usr/share/velmora/translations/$name.qm\$" <<<"$contents" || problem "package lacks $name.qm"
done
grep -q "/usr/share/doc/velmora/copyright\$" <<<"$contents" || problem "package lacks the copyright file"
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/velmora/copyright)
grep -qx "License: MIT" <<<"$copyright" || problem "the package's copyright file names no MIT licence"
# Lintian judges the package; its warnings are printed, errors fail the test.
lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" || problem "lintian reports errors"

[ $fail = 0 ] && echo "install checks passed"
exit $fail
