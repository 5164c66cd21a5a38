# Install layout beyond the binary, and the Debian package.

# Debian policy: directories 0755, whatever the umask of the one who installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(TARVOLIN_PACKAGE_MAINTAINER
  "tarvolin-v2v developers <maintainers@users.noreply.c-seed-9c32a16c.example>"
  CACHE STRING "Maintainer field of the Debian package")

find_program(TARVOLIN_GZIP gzip REQUIRED)
set(_doc_build_dir ${PROJECT_BINARY_DIR}/doc)

# The manual page carries the project version; Debian wants it compressed,
# and -n keeps name and time stamp out of the archive so builds are repeatable.
configure_file(${PROJECT_SOURCE_DIR}/doc/tarvolin-v2v.8 ${_doc_build_dir}/tarvolin-v2v.8 @ONLY)

# A native package ships its Debian changelog as changelog.gz.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/changelog _changelog_top LIMIT_COUNT 1)
if(NOT _changelog_top MATCHES "^tarvolin-v2v \\(${PROJECT_VERSION}\\) ")
  message(WARNING "doc/changelog has no entry for ${PROJECT_VERSION} at the top: ${_changelog_top}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/doc/changelog ${_doc_build_dir}/changelog COPYONLY)

add_custom_command(
  OUTPUT ${_doc_build_dir}/tarvolin-v2v.8.gz
  COMMAND ${TARVOLIN_GZIP} -9 -n -k -f tarvolin-v2v.8
  DEPENDS ${_doc_build_dir}/tarvolin-v2v.8
  WORKING_DIRECTORY ${_doc_build_dir}
  VERBATIM)
add_custom_command(
  OUTPUT ${_doc_build_dir}/changelog.gz
  COMMAND ${TARVOLIN_GZIP} -9 -n -k -f changelog
  DEPENDS ${_doc_build_dir}/changelog
  WORKING_DIRECTORY ${_doc_build_dir}
  VERBATIM)
add_custom_target(tarvolin-v2v-doc ALL
  DEPENDS ${_doc_build_dir}/tarvolin-v2v.8.gz ${_doc_build_dir}/changelog.gz)

install(FILES ${_doc_build_dir}/tarvolin-v2v.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/completion/tarvolin-v2v
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/doc/copyright
  ${_doc_build_dir}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Ansible collection (contrib/ansible), built and installed with ansible-galaxy as users
# install it, where Debian's ansible looks for collections.
find_program(TARVOLIN_ANSIBLE_GALAXY ansible-galaxy)
if(TARVOLIN_ANSIBLE_GALAXY)
  set(_collection_src ${PROJECT_SOURCE_DIR}/contrib/ansible)
  set(_collection_dir ${PROJECT_BINARY_DIR}/ansible-collection)
  file(STRINGS ${_collection_src}/galaxy.yml _collection_version REGEX "^version: ")
  string(REGEX REPLACE "^version: *" "" _collection_version "${_collection_version}")
  file(GLOB_RECURSE _collection_files CONFIGURE_DEPENDS ${_collection_src}/*)
  set(_collection_tarball ${_collection_dir}/tarvolin-v2v-${_collection_version}.tar.gz)
  add_custom_command(
    OUTPUT ${_collection_dir}/installed.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_collection_dir}/tree
    COMMAND ${CMAKE_COMMAND} -E env ANSIBLE_LOCAL_TEMP=${_collection_dir}/tmp
      ${TARVOLIN_ANSIBLE_GALAXY} collection build --force --output-path ${_collection_dir} ${_collection_src}
    COMMAND ${CMAKE_COMMAND} -E env ANSIBLE_LOCAL_TEMP=${_collection_dir}/tmp
      ${TARVOLIN_ANSIBLE_GALAXY} collection install --offline --force -p ${_collection_dir}/tree
      ${_collection_tarball}
    COMMAND ${CMAKE_COMMAND} -E touch ${_collection_dir}/installed.stamp
    DEPENDS ${_collection_files}
    VERBATIM)
  add_custom_target(tarvolin-v2v-collection ALL DEPENDS ${_collection_dir}/installed.stamp)
  install(DIRECTORY ${_collection_dir}/tree/ansible_collections
    DESTINATION ${CMAKE_INSTALL_DATADIR}/ansible/collections
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE
    # ansible-test runs a script target's runme.sh as a program.
    PATTERN runme.sh PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
else()
  message(STATUS "ansible-galaxy not found: the package will not carry the Ansible collection")
endif()

# A stripped install (CPack's) also drops the compiler's .comment note, as dh_strip would.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/tarvolin-v2v\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# Debian package: cpack -G DEB in a build directory.
set(CPACK_PACKAGE_NAME tarvolin-v2v)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the tarvolin-v2v developers")
set(CPACK_PACKAGE_CONTACT "${TARVOLIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "migrate VMware virtual machines into libvirt/KVM domains")
set(CPACK_PACKAGE_DESCRIPTION
"tarvolin-v2v is run as root on a KVM host and migrates one VMware virtual
machine folder (a .vmx file and its .vmdk disks) into a libvirt domain.
It checks the host and the source and refuses what it cannot convert
safely, converts every disk to qcow2 with qemu-img, makes UEFI guests
bootable with guestfish, has virt-install generate the domain XML and
defines the domain with virsh, without starting it.

A dry run reports every blocking problem and changes nothing; a failed
run rolls back what it created. Every run leaves a run log and one record
in an application log under /var/log/tarvolin.

The package also carries the Ansible collection tarvolin.v2v, which
migrates many VMs on many KVM hosts: ansible-playbook tarvolin.v2v.migrate.")
# The package installs under /usr; a source archive keeps its plain tree.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
  "if(CPACK_SOURCE_INSTALLED_DIRECTORIES)\n  set(CPACK_PACKAGING_INSTALL_PREFIX \"\")\nendif()\n")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qemu-utils, libvirt-clients, virtinst")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "libguestfs-tools, libvirt-daemon-system, qemu-system-x86, ovmf")
# The collection under /usr/share/ansible runs on an Ansible controller.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ansible-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# make package_source: the tracked sources, not the build trees.
set(CPACK_SOURCE_IGNORE_FILES "/[.]git" "/build/" "/build-[^/]*/")

include(CPack)
