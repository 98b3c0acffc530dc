#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when a text that people see escapes the translations:
#  1. lupdate, run over our sources as the update target runs it, would change a .ts file
#     (a new or changed text of the window, the dialogs or the library is not in it yet);
#  2. a .ts file holds an entry that is not translated;
#  3. a window text is passed to a setter of shown text as a bare literal, without tr():
#     lupdate cannot see those. A line that means it says so with "// no tr: WHY".
#   check-translations.sh LUPDATE SOURCE_DIR SOURCE_LIST LUPDATE_OPTION...
set -euo pipefail
lupdate=$1
src=$2
list=$3
shift 3
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mapfile -t sources <"$list"

for ts in "$src"/translations/*.ts; do
    name=$(basename "$ts")
    cp "$ts" "$tmp/$name"
    "$lupdate" "$@" "${sources[@]}" -ts "$tmp/$name" >"$tmp/lupdate.log" 2>&1 || {
        cat "$tmp/lupdate.log" >&2
        echo "FAIL: lupdate did not run" >&2
        exit 1
    }
    if ! diff -u "$ts" "$tmp/$name" >"$tmp/diff"; then
        echo "FAIL: translations/$name lacks texts of the sources or holds texts they no longer have:" >&2
        grep '^[-+] *<source>' "$tmp/diff" >&2 || cat "$tmp/diff" >&2
        fail=1
    fi
    # One entry per line pair: the source, then its translation.
    unfinished=$(grep -B1 'type="unfinished"' "$ts" | grep '<source>' || true)
    if [ -n "$unfinished" ]; then
        echo "FAIL: translations/$name has entries without a translation:" >&2
        echo "$unfinished" >&2
        fail=1
    fi
done
if [ $fail = 1 ]; then
    echo "Update with: cmake --build BUILD_DIR --target update_translations, then translate the new" >&2
    echo "entries (linguist translations/velmora_LANG.ts)." >&2
fi

# Setters of text that people see, called with a literal holding a word, in any of Qt's string
# forms. Calls may span lines, so each file is read whole.
bare=$(find "$src/src/app" -name '*.cpp' -print0 | xargs -0 perl -0ne '
    while (/\b(setText|setWindowTitle|setToolTip|setStatusTip|setWhatsThis|setPlaceholderText|setTitle|
               setLabelText|setInformativeText|setDetailedText|addItem|insertItem|setItemText|showMessage|
               setHorizontalHeaderLabels|setVerticalHeaderLabels|setSuffix|setPrefix|setSpecialValueText|
               critical|warning|information|question|about|QMessageBox\s+\w+)
              \s*\(([^;]*?)(?:QStringLiteral\(|QLatin1String\(|QString\(|QString::from\w+\(|\bu)?
              "([^"]*[A-Za-z]{2}[^"]*)"([^\n]*)/gsx) {
        my ($call, $before, $text, $rest) = ($1, $2, $3, $4);
        next if $before =~ /\b(?:tr|translate)\s*\(/;
        next if $rest =~ m{//\s*no tr:};
        my $line = 1 + (() = substr($_, 0, $-[0]) =~ /\n/g);
        print "$ARGV:$line: $call(... \"$text\" ...)\n";
    }
    close ARGV;' || true)
if [ -n "$bare" ]; then
    echo "FAIL: window texts without tr():" >&2
    echo "$bare" >&2
    fail=1
fi

[ $fail = 0 ] && echo "translations complete"
exit $fail
