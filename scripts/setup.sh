#!/bin/sh
# Installs the build dependencies (Debian 12, as root) and builds everything into build/.
# LM_SKIP_APT=1 skips the installation; LM_JOBS limits the build's parallel jobs.
set -e
cd "$(dirname "$0")/.."

if [ "${LM_SKIP_APT:-0}" != 1 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends \
        build-essential cmake ninja-build ccache pkg-config \
        qtbase5-dev qtbase5-dev-tools libqt5sql5-sqlite libsqlite3-dev qttools5-dev-tools \
        libqt5webkit5-dev \
        libprotobuf-dev protobuf-compiler \
        libthrift-dev thrift-compiler libboost-dev \
        zlib1g-dev libminizip-dev libssl-dev \
        clang-14 libfuzzer-14-dev libclang-rt-14-dev \
        libbenchmark-dev \
        p7zip-full unzip rdiff socat openssl xvfb xauth \
        fonts-dejavu-core sqlite3 curl \
        >/dev/null
fi

. scripts/lmbuild.sh
ccache -M 5G >/dev/null 2>&1 || true

lm_configure build
cmake --build build --parallel "${LM_JOBS:-$(nproc)}"
