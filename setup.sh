#!/usr/bin/env bash
# Installs every Debian package the project needs, then configures and builds it.
# Usage: ./setup.sh            (release-ish build in ./build)
#        BUILD_DIR=build-asan SANITIZE=1 ./setup.sh   (AddressSanitizer + UBSan build, with clang)
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  build-essential cmake pkg-config ninja-build clang-16 libclang-rt-16-dev mold
  libtgowt-dev
  libboost1.81-dev
  libssl-dev libsodium-dev nlohmann-json3-dev libfmt-dev
  libturbojpeg0-dev libspng-dev libpng-dev
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxrandr-dev libxtst-dev libxi-dev
  libx264-dev libavcodec-dev
  libimgui-dev libglfw3-dev libgl-dev libvulkan-dev
  libgl1-mesa-dri mesa-vulkan-drivers
  libgtest-dev libgmock-dev libbenchmark-dev
  libfuzzer-16-dev
  xvfb xdotool x11-utils x11-xserver-utils xclip coturn iproute2 util-linux vde2
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

BUILD_DIR=${BUILD_DIR:-build}
SANITIZE=${SANITIZE:-0}
# Line tables (-g1) are all that backtraces and sanitizer reports need; full
# debug information made the assembler the slowest step of the build.
# mold links each program in a third of the time the default linker takes,
# and there are some sixty of them.
EXTRA=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold)
if [ "$SANITIZE" = 1 ]; then
  # clang, unoptimised but for the pixel loops (see tarvo_pixel_sources):
  # optimising instrumented code is what made this build slow. No
  # benchmarks: they only measure.
  export CC=clang-16 CXX=clang++-16
  FLAGS="-O0 -g1 -DNDEBUG"
  EXTRA+=(-DTARVO_BUILD_BENCH=OFF)
else
  FLAGS="-O2 -g1 -DNDEBUG"
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_SANITIZE="$SANITIZE" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$FLAGS" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$FLAGS" "${EXTRA[@]}"
cmake --build "$BUILD_DIR" -j "$(nproc)"
