#!/usr/bin/env bash
# Puts an "SPDX-License-Identifier: MIT" line at the top of every source, script and build
# file of ours that lacks one, in the comment syntax of its kind (after a "#!" line).
#   tools/spdx.sh           add the missing lines
#   tools/spdx.sh --check   change nothing; list the files that lack one and fail
# Left without one: files that cannot carry a comment or are not ours to mark (JSON, images,
# captures and fixtures kept as found), files that tools rewrite and strip comments from
# (Designer's .ui forms, lupdate's .ts translations), documentation (Markdown) and data whose
# licence is stated elsewhere (the desktop entry, the AppStream file under CC0, the Debian
# copyright and change log, LICENSE itself).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
check=0
[ "${1:-}" = --check ] && check=1
tag="SPDX-License-Identifier: MIT"

# The comment line for a file, or nothing when its kind carries none.
comment_for() {
    local path=$1 name=${1##*/}
    case $name in
    *.cpp | *.cc | *.c | *.h | *.hpp) echo "// $tag" ;;
    *.sh | CMakeLists.txt | *.cmake | *.supp | .clang-format | .clang-tidy | *.conf.in) echo "# $tag" ;;
    *.qrc) echo "<!-- $tag -->" ;;
    *.[1-8]) echo ".\\\" $tag" ;;
    *.*) ;;
    *) head -c 2 "$path" | grep -q '^#!' && echo "# $tag" ;;
    esac
    return 0
}

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard | sort -u)
else
    mapfile -t files < <(find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||' | sort)
fi

lacking=()
for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    line=$(comment_for "$f")
    [ -n "$line" ] || continue
    head -n 5 "$f" | grep -q "SPDX-License-Identifier:" && continue
    lacking+=("$f")
    [ $check = 1 ] && continue
    first=$(head -n 1 "$f")
    # A "#!" line, an XML declaration and a man page's preprocessor line must stay first.
    if [[ $first == '#!'* || $first == '<?xml'* || $first == "'\\\""* ]]; then
        { printf '%s\n%s\n' "$first" "$line"; tail -n +2 "$f"; } >"$f.spdx"
    else
        { printf '%s\n' "$line"; cat "$f"; } >"$f.spdx"
    fi
    chmod --reference="$f" "$f.spdx"
    mv "$f.spdx" "$f"
done

if [ $check = 1 ]; then
    if [ ${#lacking[@]} -gt 0 ]; then
        echo "These files lack an \"$tag\" line (tools/spdx.sh adds it):" >&2
        printf '  %s\n' "${lacking[@]}" >&2
        exit 1
    fi
    echo "every file carries its licence line"
elif [ ${#lacking[@]} -gt 0 ]; then
    printf 'added to %s\n' "${lacking[@]}"
fi
