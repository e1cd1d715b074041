# Sourced by the build scripts: compiler results are kept in the dependency cache, under paths
# relative to the checkout, so a fresh clone elsewhere compiles only what changed.
export CCACHE_DIR=${CCACHE_DIR:-${CORVANE_DEPS_CACHE:-/var/cache/corvane}/ccache}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
