# Shared by scripts/test and scripts/demo: installs what the build needs and
# builds a tree. Sourced, not run.
set -euo pipefail

VOREL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VOREL_JOBS=${VOREL_JOBS:-$(nproc)}

# Debian 12 packages the build, the tests and the demo need.
VOREL_PACKAGES=(
  cmake g++ make pkg-config
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-tools
  libjsoncpp-dev libopencv-imgproc-dev libopencv-dnn-dev
  libgtest-dev libbenchmark-dev
  libavcodec-dev libavutil-dev gstreamer1.0-libav gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  libturbojpeg0-dev libjpeg-dev
)

vorel_install_deps() {
  local missing=()
  local p
  for p in "${VOREL_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "run as root to install: ${missing[*]}" >&2; return 1; }
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# vorel_configure <build dir> [cmake options...]
vorel_configure() {
  local dir=$1
  shift
  cmake -S "$VOREL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# vorel_build <build dir> [cmake options...]: configures and builds everything.
vorel_build() {
  vorel_configure "$@"
  cmake --build "$1" -j "$VOREL_JOBS"
}
