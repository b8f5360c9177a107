# Shared by the scripts that build libraries for the Windows program from
# Debian's source packages (cares-for-mingw.sh, compression-for-mingw.sh);
# sourced, not run. It holds the machine cache's rules and the apt
# configuration of the scripts' own.
#
# The machine cache: under /var/cache/trunnelvaskorp for root, else
# ~/.cache/trunnelvaskorp. A folder there is used again only when it,
# everything in it and the folder above it are the caller's own, hold no
# link and no one else may write to them, and when every file still has the
# checksum it was installed with; otherwise it is built again.

# Whether folder is a real folder (no link) of the caller's that no one
# else may write to.
own_folder() {
  [ -d "$1" ] && [ ! -L "$1" ] || return 1
  set -- $(stat -c '%u %a' "$1")
  [ "$1" = "$(id -u)" ] && [ $(( 0$2 & 022 )) -eq 0 ]
}

version_of() {
  dpkg-query -W -f='${Version}' "$1" 2> /dev/null
}

# A version as a part of a folder's name.
safe_name() {
  echo "$1" | tr -c 'A-Za-z0-9.+~\n-' '_'
}

# Prints the machine cache's folder, made if need be and checked.
machine_cache_root() {
  if [ "$(id -u)" -eq 0 ]; then
    cache_root=/var/cache/trunnelvaskorp
  else
    cache_base=${XDG_CACHE_HOME:-$HOME/.cache}
    mkdir -p -m 0700 "$cache_base"
    own_folder "$cache_base" ||
      { echo "$0: $cache_base is not the caller's own, or others may write to it" >&2; return 1; }
    cache_root=$cache_base/trunnelvaskorp
  fi
  [ -e "$cache_root" ] || mkdir -p -m 0755 "$cache_root"
  own_folder "$cache_root" ||
    { echo "$0: $cache_root is not the caller's own, or others may write to it" >&2; return 1; }
  echo "$cache_root"
}

# Whether the cached folder is as it was sealed: the caller's alone, no
# link, every file with its checksum and no file added.
sealed_as_installed() {
  own_folder "$1" && [ -f "$1/SHA256SUMS" ] &&
    [ -z "$(find "$1" \( -perm /022 -o ! -user "$(id -u)" -o -type l \) -print)" ] &&
    (cd "$1" && sha256sum --quiet --strict -c SHA256SUMS > /dev/null 2>&1) &&
    [ "$(cd "$1" && find . -type f ! -name SHA256SUMS | wc -l)" -eq "$(wc -l < "$1/SHA256SUMS")" ]
}

# Checksums a folder built in the staging area, then moves it to its place
# in one rename: a run stopped half way leaves no folder that looks ready.
seal_into_place() {
  (cd "$1" && find . -type f ! -name SHA256SUMS -print | LC_ALL=C sort | xargs sha256sum > SHA256SUMS)
  chmod -R go-w "$1"
  chmod 0755 "$1"
  mv "$1" "$2"
}

# An apt configuration of the scripts' own under the work folder: deb-src
# entries of the release and its updates, checked against Debian's signed
# index; the machine's sources stay as they are. Then apt_own runs apt-get
# with it.
apt_own_setup() {
  apt_work=$1
  apt_release=$(. /etc/os-release && echo "$VERSION_CODENAME")
  apt_keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  mkdir -p "$apt_work/apt/lists/partial" "$apt_work/apt/cache/archives/partial"
  {
    echo "deb-src [signed-by=$apt_keyring] http://deb.debian.org/debian $apt_release main"
    echo "deb-src [signed-by=$apt_keyring] http://deb.debian.org/debian $apt_release-updates main"
  } > "$apt_work/apt/sources.list"
  apt_own -q update
}

apt_own() {
  apt-get -o Dir::Etc::SourceList="$apt_work/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent \
          -o Dir::State::Lists="$apt_work/apt/lists" -o Dir::Cache="$apt_work/apt/cache" \
          -o Debug::NoLocking=1 -o APT::Sandbox::User=root "$@"
}
