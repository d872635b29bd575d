#!/usr/bin/env bash
# The one place that installs the Debian packages the project needs beyond a fresh machine
# (the NIfTI library, the readers the tests check the volumes with, cairo and pango for
# the pictures, a one-node Slurm).
# usage: debian_packages.sh PACKAGE...   Installs the missing ones when run as root with
# apt-get; otherwise names them and fails. Services the packages bring are not started.
set -uo pipefail

missing=()
for pkg in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)
    [[ $status == *"install ok installed"* ]] || missing+=("$pkg")
done
((${#missing[@]} == 0)) && exit 0

if [[ $(id -u) != 0 ]] || ! command -v apt-get >/dev/null; then
    echo "missing Debian package(s): ${missing[*]} (install them: apt-get install ${missing[*]})" >&2
    exit 1
fi

echo "-- installing Debian package(s): ${missing[*]}" >&2
# A package's maintainer scripts must not start its daemon (munge would start a system-wide
# munged): policy-rc.d answers 101, "action forbidden", while we install.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
fi
export DEBIAN_FRONTEND=noninteractive
lock=(-o DPkg::Lock::Timeout=300)
ok=0
if apt-get "${lock[@]}" update -q >&2 &&
   apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}" >&2; then
    ok=1
fi
((own_policy)) && rm -f "$policy"
if ((!ok)); then
    echo "could not install Debian package(s): ${missing[*]}" >&2
    exit 1
fi
