# Sourced by package-in-container: making, booting and entering the Debian 12 root the package is tried in.
#
# The root is made once with mmdebstrap, from this machine's apt sources, with every package the Debian package
# depends on (so that apt installs it without a network) and what the test itself runs; it is kept under
# build/container, named by what it holds, with the packages downloaded for it, so that a root made again downloads
# only the package lists. Each run boots a copy of it held in memory, which goes when the run ends.

container_suite=bookworm

# The container runs as on Debian 12's own kernel (6.1), which knows nothing of PR_SET_MDWE: this machine's kernel
# would refuse a process that asks for it memory that is writable and executable, and so hide any code a library of
# the app's generates at run time.
container_refuse_mdwe=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../../../tests/support/refuse-mdwe")

# What the test runs in the root besides the package's dependencies: systemd as init, a user session bus
# (dbus-user-session, through logind), the user and the network it needs (passwd, iproute2), the program it blocks
# (curl), a server to reach (busybox's httpd), sqlite3 for the user's stored decisions, and a desktop's X display
# with the GTK theme Qt's package recommends (xvfb, qt6-gtk-platformtheme).
container_extras=(systemd-sysv dbus-user-session libpam-systemd passwd iproute2 curl busybox sqlite3 xvfb
    qt6-gtk-platformtheme)

container_say() {
    echo "package-in-container: $*" >&2
}

# This machine's apt source files that name a mirror; the root reads the same mirrors and names none of its own.
container_source_files() {
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -f $file ]] && grep -qE '^[[:space:]]*(URIs:|deb[[:space:]])' "$file" && echo "$file"
    done
    return 0
}

# True when one of those mirrors answers for the suite.
container_mirror_reachable() {
    local uri
    while read -r uri; do
        curl -fsI --max-time 15 "${uri%/}/dists/$container_suite/Release" >/dev/null 2>&1 && return 0
    done < <(container_source_files | xargs -r cat | sed -nE \
        -e 's/^[[:space:]]*URIs:[[:space:]]*//p' \
        -e 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/p' | tr ' ' '\n' | grep .)
    return 1
}

# The packages DEB depends on (the first of each choice), then the test's own, comma-separated.
container_packages_for() {
    local deb=$1
    {
        dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/:any//; s/[[:space:]]//g' | grep .
        printf '%s\n' "${container_extras[@]}"
    } | sort -u | paste -sd, -
}

# The path of the root for DEB under CACHE (the folder that keeps roots and downloaded packages), named by what it
# holds: the versions DEB asks for are part of the name, so that a package built against newer libraries gets a
# new root.
container_root_path() {
    local deb=$1 cache=$2 key
    key=$({
        echo "$container_suite"
        container_packages_for "$deb"
        dpkg-deb -f "$deb" Depends
        container_source_files | xargs -r cat
    } | sha256sum | cut -c1-16)
    echo "$cache/roots/$key"
}

container_root_made() {
    [[ -x $1/lib/systemd/systemd ]]
}

# Makes ROOT for DEB with mmdebstrap, keeping the downloads in CACHE/archives; any other root kept is removed.
container_make_root() {
    local root=$1 deb=$2 cache=$3 staging=$1.new began=$SECONDS
    local sources=()
    mapfile -t sources < <(container_source_files)
    mkdir -p "$cache/roots" "$cache/archives"
    rm -rf "$staging"
    container_say "making a Debian 12 root in $root (once; the downloads are kept in $cache/archives)"
    # The archives are kept out of the root: synced in before the download and out after it. dpkg need not flush
    # each file it unpacks: a root cut short is never renamed into place.
    if ! mmdebstrap --mode=root --variant=apt --format=directory --include="$(container_packages_for "$deb")" \
        --dpkgopt=force-unsafe-io \
        --skip=download/empty --skip=essential/unlink \
        --setup-hook='mkdir -p "$1"/var/cache/apt/archives' \
        --setup-hook="sync-in $cache/archives /var/cache/apt/archives/" \
        --customize-hook="sync-out /var/cache/apt/archives $cache/archives" \
        --customize-hook='find "$1"/var/cache/apt/archives -name "*.deb" -delete' \
        "$container_suite" "$staging" "${sources[@]}" >"$cache/mmdebstrap.log" 2>&1; then
        tail -n 20 "$cache/mmdebstrap.log" >&2
        rm -rf "$staging"
        container_say "mmdebstrap failed; see $cache/mmdebstrap.log"
        return 1
    fi
    find "$cache/roots" -mindepth 1 -maxdepth 1 ! -name "$(basename "$staging")" -exec rm -rf {} +
    mv "$staging" "$root"
    container_say "the root was made in $((SECONDS - began)) s"
}

# Whether this machine can run a container at all (nspawn needs root, namespaces and a cgroup hierarchy): an
# empty reason when it can.
container_unbootable_reason() {
    local root=$1 output
    if output=$(systemd-nspawn --quiet --register=no --keep-unit --private-network --read-only -D "$root" \
        /bin/true 2>&1); then
        return 0
    fi
    echo "systemd-nspawn cannot start a container here: $(echo "$output" | tail -n 1)"
}

# Boots a copy of ROOT, made at COPY (in memory: the caller's tmpfs), with systemd as its init, no network of the
# machine's and PR_SET_MDWE refused (above); the console goes to LOG. Sets container_nspawn (the nspawn process) and container_leader (the
# container's init, as this machine numbers it). Returns once the container's system is up, or fails.
container_boot() {
    local root=$1 copy=$2 log=$3 state
    cp -a "$root/." "$copy/"
    "$container_refuse_mdwe" systemd-nspawn --quiet --boot --register=no --keep-unit --private-network \
        --console=read-only -D "$copy" </dev/null >"$log" 2>&1 &
    container_nspawn=$!
    container_leader=
    # The container's init is the child of nspawn that is pid 1 in its own pid namespace.
    container_wait 60 container_find_leader || {
        container_say "the container did not start; its console is in $log"
        return 1
    }
    # Its service manager answers once it has made its socket; then it says when the boot has ended.
    container_wait 60 container_inside test -S /run/systemd/private || true
    state=$(container_inside timeout 120 systemctl is-system-running --wait 2>&1 || true)
    if [[ $state != running && $state != degraded ]]; then
        container_say "the container's system did not come up ($state); its console is in $log"
        return 1
    fi
}

container_find_leader() {
    local child
    kill -0 "$container_nspawn" 2>/dev/null || return 2
    for child in $(pgrep -P "$container_nspawn"); do
        if awk '/^NSpid:/ { exit !($NF == 1 && NF > 2) }' "/proc/$child/status" 2>/dev/null; then
            container_leader=$child
            return 0
        fi
    done
    return 1
}

# Runs a command as root in the container, in all of its namespaces, with a plain environment.
container_inside() {
    nsenter --target "$container_leader" --all -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 "$@"
}

# Shuts the container down (its init powers off) and waits for nspawn to end; kills it after a bound.
container_stop() {
    [[ -n ${container_nspawn:-} ]] || return 0
    kill -TERM "$container_nspawn" 2>/dev/null || true
    if ! container_wait 60 container_ended; then
        kill -KILL "$container_nspawn" 2>/dev/null || true
    fi
    wait "$container_nspawn" 2>/dev/null || true
    container_nspawn=
}

container_ended() {
    ! kill -0 "$container_nspawn" 2>/dev/null
}

# container_wait SECONDS COMMAND...: runs COMMAND until it succeeds, at most SECONDS; its last status otherwise.
# A COMMAND that returns 2 gives up at once (what it waits for can no longer happen).
container_wait() {
    local bound=$1 status=1
    shift
    local deadline=$((SECONDS + bound))
    while ((SECONDS < deadline)); do
        "$@" && return 0
        status=$?
        ((status == 2)) && return 2
        sleep 0.25
    done
    return "$status"
}
