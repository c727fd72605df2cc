#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build and test Mavlet, when missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libsqlite3-dev sqlite3 libssl-dev nlohmann-json3-dev libboost-dev libicu-dev
  libre2-dev libcurl4-openssl-dev libzip-dev zlib1g-dev libjpeg62-turbo-dev libpng-dev
  libgtest-dev libgmock-dev
  ffmpeg fonts-dejavu-core unzip python3 curl chromium openssl
  libxml2-utils fonts-liberation2 fonts-droid-fallback icc-profiles-free qpdf poppler-utils python3-fonttools python3-venv
  fonts-nanum
  libimage-exiftool-perl zbar-tools clang-format
  libheif-dev
)
if [ -f "$(dirname "$0")/../frontend/package.json" ]; then
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
