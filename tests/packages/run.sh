#!/usr/bin/env bash
# The packages as a user gets them: builds them in a fresh clone (scripts/package.sh), then
#   the Debian package: its contents and control fields, lintian (no errors), installed for real
#     with dpkg -i (as root; else unpacked into a throw-away root), the installed programs, desktop
#     entry, metainfo, icon and manual pages checked, then removed without a trace;
#   the Windows installer: a silent install under Wine into the test prefix (build/windows-wine),
#     the installed programs, their file properties, the Start-menu shortcut and the uninstall
#     entry, then a silent uninstall that leaves nothing behind.
# Exits non-zero on any failure.
source "$(dirname "$0")/../../scripts/lib.sh"

ensure_packages "${STB_PACKAGE_PACKAGES[@]}" wine wine64
root=$PWD
version=$(sed -n 's/^project(stb-update VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no project version in CMakeLists.txt"; exit 1; }

work=$(mktemp -d)
cleanup_steps=()
cleanup() {
    local step
    for step in "${cleanup_steps[@]}"; do eval "$step" || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# The packages come from a fresh clone, as from a user's: package.sh must fetch or build all it
# needs by itself, with nothing the other scripts left in this tree's build folder. Changes to
# tracked files not yet committed go along, so that the tree under work is the one packaged.
echo "== package.sh in a fresh clone"
clone=$work/clone
git clone -q --no-local "$root" "$clone"
if ! git -C "$root" diff --quiet HEAD; then
    git -C "$root" diff --binary HEAD | git -C "$clone" apply --whitespace=nowarn
fi
bash "$clone/scripts/package.sh"
mkdir -p "$root/build"
rm -rf "$root/build/package-linux" "$root/build/package-windows"
mv "$clone/build/package-linux" "$clone/build/package-windows" "$root/build/"
deb=$root/build/package-linux/stb-update_${version}_amd64.deb
installer=$root/build/package-windows/stb-update-${version}-win64.exe

failures=0
fail() {
    echo "   FAILED: $*"
    failures=$((failures + 1))
}
ok() { echo "   ok: $*"; }

# ---------------------------------------------------------------------------------------------
echo "== $(basename "$deb"): contents"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | sort >"$work/contents"
expected=(
    /usr/bin/stb-update /usr/bin/stb-update-cli /usr/bin/stb-emulator
    /usr/share/applications/org.example.stb_update.desktop
    /usr/share/metainfo/org.example.stb_update.metainfo.xml
    /usr/share/icons/hicolor/32x32/apps/stb-update.png
    /usr/share/man/man1/stb-update.1.gz /usr/share/man/man1/stb-update-cli.1.gz
    /usr/share/man/man1/stb-emulator.1.gz
    /usr/bin/stb-update-station /usr/share/man/man1/stb-update-station.1.gz
    /usr/share/applications/org.example.stb_update_station.desktop
    /usr/share/metainfo/org.example.stb_update_station.metainfo.xml
    /usr/share/doc/stb-update/README.md /usr/share/doc/stb-update/copyright
    /usr/share/doc/stb-update/changelog.gz
    /usr/lib/systemd/system/stb-update-station.service
    /usr/share/doc/stb-update/examples/station.conf
)
for path in "${expected[@]}"; do
    grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done
outside=$(grep -v -e '^/usr$' -e '^/usr/' -e '^$' "$work/contents" || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"
echo "   $(wc -l <"$work/contents") entries"

echo "== $(basename "$deb"): control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = stb-update ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), project $version"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = electronics ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
# dpkg-shlibdeps found the C++ runtime and Qt, with versions.
for lib in libc6 libstdc++6 libqt6widgets6; do
    [[ ", $(field Depends)" == *", $lib (>= "* ]] || fail "Depends lacks $lib: $(field Depends)"
done
[ "$(field Description | sed -n 2p | cut -c1)" = " " ] || fail "no extended description"
ok "$(field Package) $(field Version) $(field Architecture), Depends: $(field Depends)"

echo "== lintian"
lintian_rc=0
lintian --pedantic -I "$deb" >"$work/lintian" 2>"$work/lintian.err" || lintian_rc=$?
grep -v '^N:' "$work/lintian" | sed 's/^/   /' || true
if grep -q '^E:' "$work/lintian"; then
    fail "lintian reports errors"
elif [ "$lintian_rc" != 0 ]; then
    cat "$work/lintian.err"
    fail "lintian did not run (exit status $lintian_rc)"
else
    ok "no errors"
fi

# ---------------------------------------------------------------------------------------------
# Installed for real as root (one worktree at a time on a shared machine); a machine that has
# stb-update installed already, or no root, gets a throw-away root instead.
echo "== the package installed"
system_install=0
if [ "$(id -u)" = 0 ] && command -v flock >/dev/null; then
    exec 9>/tmp/stb-update-package-test.lock
    flock 9
    if dpkg-query -W -f='${Status}' stb-update 2>/dev/null | grep -q "ok installed"; then
        echo "   stb-update is installed on this machine already: checking a throw-away root"
    else
        system_install=1
    fi
fi
if [ "$system_install" = 1 ]; then
    prefix=
    cleanup_steps+=("dpkg -r stb-update >/dev/null 2>&1")
    dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
    dpkg -L stb-update | sort >"$work/installed"
else
    prefix=$work/root
    dpkg-deb -x "$deb" "$prefix"
    sed "s|^|$prefix|" "$work/contents" >"$work/installed"
fi
cli=$prefix/usr/bin/stb-update-cli
emulator=$prefix/usr/bin/stb-emulator

out=$("$cli" --version 2>&1) || fail "stb-update-cli --version exit status $?"
[ "$out" = "stb-update-cli $version" ] && ok "$cli --version: $out" ||
    fail "$cli --version printed \"$out\", expected \"stb-update-cli $version\""
if "$cli" --help | grep -q -- "--list-ports"; then
    "$cli" --list-ports >"$work/ports" 2>&1 && ok "stb-update-cli --list-ports" ||
        { cat "$work/ports"; fail "stb-update-cli --list-ports"; }
fi
"$emulator" --write-sample "$work/sample.bin" >/dev/null && [ -s "$work/sample.bin" ] &&
    ok "$emulator --write-sample" || fail "the installed stb-emulator does not run"

# Each windowed program's desktop entry and metainfo.
for id in stb_update stb_update_station; do
    desktop=$prefix/usr/share/applications/org.example.$id.desktop
    metainfo=$prefix/usr/share/metainfo/org.example.$id.metainfo.xml
    desktop-file-validate "$desktop" && ok "desktop-file-validate $id" || fail "desktop-file-validate"
    appstreamcli validate --no-net "$metainfo" >"$work/appstream" 2>&1 && ok "appstreamcli validate $id" ||
        { cat "$work/appstream"; fail "appstreamcli validate --no-net"; }
    grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo's release is not $version"
    exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    icon_name=$(sed -n 's/^Icon=//p' "$desktop")
    [ -x "$prefix/usr/bin/$exec_name" ] || fail "the desktop entry runs $exec_name, not installed"
    ls "$prefix"/usr/share/icons/hicolor/*/apps/"$icon_name".png >/dev/null 2>&1 ||
        fail "the desktop entry's icon $icon_name is not in the hicolor theme"
done

# Each icon of the package is a PNG of the size its folder names (width and height in the IHDR
# chunk).
for png in $(grep '/share/icons/hicolor/.*\.png$' "$work/installed"); do
    size=$(basename "$(dirname "$(dirname "$png")")")
    read -r w3 w2 w1 w0 h3 h2 h1 h0 < <(od -An -tu1 -j16 -N8 "$png")
    got=$(((w3 << 24 | w2 << 16 | w1 << 8 | w0)))x$(((h3 << 24 | h2 << 16 | h1 << 8 | h0)))
    [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] && [ "$got" = "$size" ] &&
        ok "icon $size" || fail "$png is not a $size PNG (header says $got)"
done

# Each manual page renders without a warning, names its program and describes every option
# the program's --help lists.
for page in stb-update stb-update-station stb-update-cli stb-emulator; do
    file=$prefix/usr/share/man/man1/$page.1.gz
    if ! MANWIDTH=80 man --warnings -l "$file" >"$work/man.txt" 2>"$work/man.err" ||
        [ -s "$work/man.err" ]; then
        cat "$work/man.err"
        fail "man -l $page.1"
        continue
    fi
    good=1
    grep -qE "^ +$page +- " "$work/man.txt" || { fail "$page.1 has no NAME line for $page"; good=0; }
    missing=()
    # The page is read whole first: grep -q leaves a pipe early, and with pipefail the
    # writer's SIGPIPE would count as a miss.
    zcat "$file" | sed 's/\\-/-/g' >"$work/man.src"
    # (The windowed programs answer --help without a window; Qt still wants a platform.)
    for option in $(QT_QPA_PLATFORM=offscreen "$prefix/usr/bin/$page" --help |
        grep -o -- '--[a-z][a-z-]*' | sort -u); do
        grep -qF -- "$option" "$work/man.src" || missing+=("$option")
    done
    [ ${#missing[@]} = 0 ] || { fail "$page.1 does not describe ${missing[*]}"; good=0; }
    [ "$good" = 0 ] || ok "man -l $page.1 ($(wc -l <"$work/man.txt") lines)"
done

if [ "$system_install" = 1 ]; then
    dpkg -r stb-update >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
    dpkg-query -W -f='${Status}' stb-update 2>/dev/null | grep -q "ok installed" &&
        fail "stb-update is still installed"
    left=()
    while read -r path; do
        [ -f "$path" ] && left+=("$path")
    done <"$work/installed"
    [ ${#left[@]} = 0 ] && ok "dpkg -r removed every file" || fail "dpkg -r left ${left[*]}"
    exec 9>&-
fi

# ---------------------------------------------------------------------------------------------
echo "== $(basename "$installer") under Wine"
export WINEPREFIX=$root/build/windows-wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY # a silent installer shows no window
if [ ! -d "$WINEPREFIX/drive_c" ]; then
    wineboot -i >"$work/wine.log" 2>&1
    wineserver -w
fi
cleanup_steps+=("wineserver -k 2>/dev/null")
drive_c=$WINEPREFIX/drive_c
dir="$drive_c/Program Files/STB Update"
win_dir='C:\Program Files\STB Update'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\STB Update'
start_menu_links() {
    find "$drive_c/ProgramData/Microsoft/Windows/Start Menu" "$drive_c/users" \
        -path '*Start Menu/Programs/*' -iname '*.lnk' 2>/dev/null | grep -i "stb update" || true
}
# A run that was interrupted may have left an installation behind.
if [ -e "$dir/Uninstall.exe" ]; then
    wine "$win_dir\\Uninstall.exe" /S >/dev/null 2>&1 || true
    wineserver -w
fi
rm -rf "$dir"

wine "$installer" /S >"$work/wine.log" 2>&1 || { cat "$work/wine.log"; fail "silent install"; }
wineserver -w
for file in bin/stb-update.exe bin/stb-update-cli.exe Uninstall.exe README.md LICENSE.txt; do
    [ -f "$dir/$file" ] || fail "the installer did not install $file"
done
out=$(wine "$win_dir\\bin\\stb-update-cli.exe" --version 2>&1 | tr -d '\r') || true
[ "$out" = "stb-update-cli $version" ] && ok "installed stb-update-cli.exe --version: $out" ||
    fail "installed stb-update-cli.exe --version printed \"$out\""

# File properties: the fixed version block (major.minor in the high word, patch in the low one)
# and the descriptive strings, in both executables.
IFS=. read -r major minor patch <<<"$version"
want_ms=$(printf '%04x%04x' "$minor" "$major" | sed 's/\(..\)\(..\)\(..\)\(..\)/\2\1\4\3/')
want_ls=$(printf '%04x%04x' 0 "$patch" | sed 's/\(..\)\(..\)\(..\)\(..\)/\2\1\4\3/')
utf16() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | od -An -tx1 | tr -d ' \n'; }
for exe in stb-update.exe stb-update-cli.exe; do
    hex=$(od -An -tx1 -v "$dir/bin/$exe" | tr -d ' \n')
    # VS_FIXEDFILEINFO: signature, struct version, file version (MS, LS), product version.
    fixed=$(grep -o "bd04effe00000100.\{32\}" <<<"$hex" | head -n 1)
    [ "${fixed:16:16}" = "$want_ms$want_ls" ] && [ "${fixed:32:16}" = "$want_ms$want_ls" ] ||
        fail "$exe: the version resource holds ${fixed:-nothing}, not $version"
    for text in FileDescription ProductVersion "$version" "$exe"; do
        grep -q "$(utf16 "$text")" <<<"$hex" || fail "$exe: no \"$text\" in its file properties"
    done
done
ok "file properties of both executables: $version"

links=$(start_menu_links)
grep -q "/STB Update.lnk$" <<<"$links" && ok "Start-menu shortcut: ${links//$'\n'/, }" ||
    fail "no Start-menu shortcut for the dialog (found: ${links:-none})"
wine reg query "$uninstall_key" >"$work/reg.txt" 2>&1 || true
tr -d '\r' <"$work/reg.txt" >"$work/reg"
for value in "DisplayName    REG_SZ    STB Update $version" "DisplayVersion    REG_SZ    $version" \
    "UninstallString    REG_SZ    \"$win_dir\\Uninstall.exe\""; do
    grep -qF "$value" "$work/reg" || fail "uninstall entry: no \"$value\""
done
grep -qF "DisplayVersion" "$work/reg" && ok "uninstall entry in Add/Remove Programs"

# The uninstaller copies itself away and returns at once: wait for the prefix's processes.
wine "$win_dir\\Uninstall.exe" /S >"$work/wine.log" 2>&1 || fail "silent uninstall"
wineserver -w
[ -e "$dir" ] && fail "the uninstaller left $(find "$dir" | tr '\n' ' ')"
[ -n "$(start_menu_links)" ] && fail "the uninstaller left shortcuts: $(start_menu_links)"
wine reg query "$uninstall_key" >/dev/null 2>&1 && fail "the uninstall entry is still there"
[ -e "$dir" ] || ok "silent uninstall removed the files, the shortcuts and the entry"

if [ "$failures" != 0 ]; then
    echo "FAILED: $failures package check(s)"
    exit 1
fi
echo "== packages: all checks passed"
