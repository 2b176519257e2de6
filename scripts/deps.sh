#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
set -euo pipefail
pkgs=(g++ cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libserialport-dev libcli11-dev
      nlohmann-json3-dev srecord binutils jq passwd util-linux help2man dpkg-dev desktop-file-utils
      qt6-base-dev libxcb1-dev xvfb xauth xdotool x11-utils dbus libglib2.0-bin fonts-dejavu-core fonts-liberation2
      libsqlite3-dev libpq-dev postgresql libcpp-httplib-dev
      lintian man-db file bash-completion zsh)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
