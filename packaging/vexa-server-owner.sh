#!/bin/sh
# Gives the service's account what the server writes below its installation folder, and
# nothing more: the folder stays root's, group-writable and sticky, so that the account
# adds files there and replaces its own ones but never a program, plug-in or language
# file. Run as root by the package at installation and by the unit before every start, so
# that what a start by hand as root wrote is the account's again.
# Usage: vexa-server-owner.sh FOLDER ACCOUNT
set -eu
home=${1:?usage: vexa-server-owner.sh FOLDER ACCOUNT}
account=${2:?usage: vexa-server-owner.sh FOLDER ACCOUNT}
[ -d "$home" ] || { echo "vexa-server-owner: no folder $home" >&2; exit 1; }
if ! id "$account" >/dev/null 2>&1; then
    echo "vexa-server-owner: no account $account (adduser --system --group $account)" >&2
    exit 1
fi
group=$(id -gn "$account")
chown root:"$group" "$home"
chmod 1775 "$home"
# Never through a link the account may have put there: -h, and -R does not follow links.
for folder in Log Archive Temp; do
    if [ ! -e "$home/$folder" ] && [ ! -L "$home/$folder" ]; then
        mkdir "$home/$folder"
    fi
    [ -L "$home/$folder" ] || chown -hR "$account:$group" "$home/$folder"
done
for f in "$home"/confign.ini "$home"/settings.ini "$home"/GeneralList.ini "$home"/main_new.log \
    "$home"/main_new.bup "$home"/ErrorThread.tmp "$home"/gate-*.log "$home"/*.new; do
    if [ -e "$f" ] || [ -L "$f" ]; then
        chown -h "$account:$group" "$f"
    fi
done
