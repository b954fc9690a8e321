#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Quick when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  qtbase5-dev qtbase5-dev-tools qtdeclarative5-dev qtdeclarative5-dev-tools qttools5-dev qttools5-dev-tools libqt5svg5-dev
  qtmultimedia5-dev qtwebengine5-dev qtquickcontrols2-5-dev
  qml-module-qtquick2 qml-module-qtquick-controls2 qml-module-qtquick-layouts qml-module-qtquick-window2
  qml-module-qttest qml-module-qtqml-models2 qml-module-qtquick-shapes qml-module-qt-labs-platform
  qml-module-qtwebengine qml-module-qtwebchannel
  libgl1-mesa-dri
  libboost1.81-dev libboost-json1.81-dev libfmt-dev libssl-dev
  libmcrypt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libspdlog-dev
  clang-14 libclang-rt-14-dev lld llvm
  fonts-dejavu-core
  libxkbcommon-dev libxkbcommon-x11-dev libxcb1-dev libxcb-xkb-dev libxtst-dev
  libsdl2-dev libxi-dev libfontconfig-dev
  libx11-dev libudev-dev
  xvfb xauth hyperfine python3 openssl
  libnss3-tools
  xclip openbox xdotool x11-xkb-utils xcompmgr
  dbus
  qml-module-qtquick-controls qtbase5-private-dev
  openbox xdotool
  libxcb1-dev zlib1g-dev libstb-dev cimg-dev libgif-dev libdeflate-dev
  libjansson-dev libre2-dev
  adwaita-icon-theme
  locales
)

# One query for all of them: a query per package costs seconds on every run.
declare -A installed=()
while read -r p; do installed[$p]=1; done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null \
                                                | awk '/ install ok installed$/ {print $1}' || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# The key-mapping overlay reads its offsets under a locale whose decimal separator is a comma: the
# test needs de_DE.UTF-8, which the locales package describes but does not build.
ensure_test_locale() {
  locale -a 2>/dev/null | grep -qix 'de_DE.utf8' || $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
}

if [ ${#missing[@]} -eq 0 ]; then
  ensure_test_locale
  exit 0
fi

echo "Installing: ${missing[*]}"
# Another install running at the same time holds the package manager's locks: wait for them (up to
# ten minutes) instead of failing.
APT_WAIT=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${APT_WAIT[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${APT_WAIT[@]}" install -y -qq --no-install-recommends "${missing[@]}"
ensure_test_locale
