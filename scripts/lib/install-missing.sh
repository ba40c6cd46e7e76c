# Sourced by the deps scripts: install_missing_packages [--update-anyway] PACKAGE...
# Installs from Debian the packages that are not there yet; does nothing, and touches no
# network, when all of them are. The package lists are refreshed first because a fresh
# machine has none. --update-anyway refreshes them even when nothing is missing (after a new
# architecture was added, for instance).
install_missing_packages() {
  local update_anyway=0
  if [[ ${1:-} == --update-anyway ]]; then
    update_anyway=1
    shift
  fi
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  elif ((update_anyway)); then
    apt-get update -qq
  fi
}
