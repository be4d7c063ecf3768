#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need (as root). Does nothing when
# they are all present.
set -euo pipefail
packages=(
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev libfuzzer-14-dev
    qt6-base-dev qt6-multimedia-dev qt6-positioning-dev qt6-httpserver-dev qt6-websockets-dev
    qtkeychain-qt6-dev qt6-svg-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools libgl-dev libxcb1-dev
    libplist-dev libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-daemon
    xvfb x11-utils x11-apps xdotool trayer imagemagick x11vnc
    at-spi2-core python3-gi gir1.2-atspi-2.0
    pulseaudio pulseaudio-utils libpulse-dev gstreamer1.0-plugins-good libqt6positioning6-plugins
    sox lame libbenchmark-dev curl desktop-file-utils zlib1g-dev
    libglib2.0-bin gsettings-desktop-schemas cinnamon-desktop-data mate-desktop-common xfconf libxfconf-0-3
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
