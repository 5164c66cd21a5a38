#!/usr/bin/env bash
# The role refuses wrong settings before it starts anything, in Ansible's own argument
# validation or in its first task, and takes good ones; the argument spec gives the role's
# own defaults. Run by `ansible-test integration role_settings`, or directly with the
# collection installed where ansible finds it:
#   bash runme.sh [ANSIBLE-PLAYBOOK OPTIONS]
set -eux
cd "$(dirname "$0")"
ansible-playbook -i inventory.yml settings.yml "$@"
