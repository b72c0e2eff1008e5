#!/bin/sh
# The layering of src/, checked on the sources: the core folders include no Qt Widgets header
# and nothing from ui/ or app/; ui/ includes nothing from app/; utils/ reaches neither the
# store nor the windows. Prints each offending line; fails when there is one.
#   check_layers.sh <src folder>
set -u
src=${1:?usage: check_layers.sh <src folder>}
cd "$src" || exit 2
status=0
offend() {
  # $1: what is wrong; the rest: grep arguments
  what=$1
  shift
  found=$(grep -rnEs "$@")
  if [ -n "$found" ]; then
    printf '%s\n%s\n' "$what" "$found" >&2
    status=1
  fi
}
CORE="utils database sync monitoring core platform"
WIDGETS='#include <(QtWidgets|QApplication|QWidget|QDialog|QMessageBox|QLabel|QPushButton|QLineEdit|QLayout|QVBoxLayout|QHBoxLayout|QDesktopServices|QSystemTrayIcon|QMainWindow|QCheckBox|QComboBox)([/>])'
# shellcheck disable=SC2086
offend "core sources include a Qt Widgets header:" "$WIDGETS" $CORE
# shellcheck disable=SC2086
offend "core sources include the windows or the controller:" '#include "(ui|app)/' $CORE
offend "ui sources include the controller:" '#include "app/' ui
offend "utils sources include the store:" '#include "database/' utils
exit $status
