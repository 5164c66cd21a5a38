#!/usr/bin/env bash
# Builds the Debian package, installs it, checks the installed files and removes it again.
set -euo pipefail
echo "package-test: not yet written"
