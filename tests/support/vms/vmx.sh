# shellcheck shell=bash
# Sourced: writes the .vmx of a VMware VM, as VMware writes one, for the scripts that need
# VM folders (the fleet playbook test, the benchmarks, the bootable test guests).
#   write_vmx FILE NAME VMDK MAC [CPUS [MEMORY_MB [EXTRA]]]
#     FILE    the .vmx to write          VMDK  the disk's file name, relative to the folder;
#     NAME    the display name                 empty: no disk and no SCSI controller
#     MAC     the NIC's generated address
#     CPUS    numvcpus (default 1)       MEMORY_MB  memsize (default 256)
#     EXTRA   more lines, key = "value" each; where the lines above write the same key,
#             EXTRA's line stands instead of theirs
#   vmx_nic N MAC
#     prints the lines of NIC N (ethernetN, vmxnet3) with the generated address MAC
vmx_nic() {
  cat <<VMX
ethernet$1.present = "TRUE"
ethernet$1.virtualDev = "vmxnet3"
ethernet$1.addressType = "generated"
ethernet$1.generatedAddress = "$2"
VMX
}

write_vmx() {
  {
    cat <<VMX
.encoding = "UTF-8"
config.version = "8"
virtualHW.version = "19"
displayName = "$2"
guestOS = "debian12-64"
numvcpus = "${5:-1}"
memsize = "${6:-256}"
VMX
    if [ -n "$3" ]; then
      cat <<VMX
scsi0.present = "TRUE"
scsi0.virtualDev = "pvscsi"
scsi0:0.present = "TRUE"
scsi0:0.fileName = "$3"
scsi0:0.deviceType = "scsi-hardDisk"
VMX
    fi
    vmx_nic 0 "$4"
  } | VMX_EXTRA=${7:-} awk '
    function key(line) { sub(/[ \t]*=.*/, "", line); return line }
    BEGIN {
      n = split(ENVIRON["VMX_EXTRA"], extra, "\n")
      for (i = 1; i <= n; i++) if (extra[i] != "") replaced[key(extra[i])] = 1
    }
    !(key($0) in replaced)
    END { for (i = 1; i <= n; i++) if (extra[i] != "") print extra[i] }' >"$1"
}
