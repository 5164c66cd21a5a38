# Sourced: writes the .vmx of a plain one-disk VMware VM, as VMware writes one, for the
# scripts that need many small VM folders (the fleet playbook test, the parallel benchmark).
#   write_vmx FILE NAME VMDK MAC [CPUS [MEMORY_MB]]
#     FILE    the .vmx to write          VMDK  the disk's file name, relative to the folder
#     NAME    the display name           MAC   the NIC's generated address
#     CPUS    numvcpus (default 1)       MEMORY_MB  memsize (default 256)
write_vmx() {
  cat >"$1" <<VMX
.encoding = "UTF-8"
config.version = "8"
virtualHW.version = "19"
displayName = "$2"
guestOS = "debian12-64"
numvcpus = "${5:-1}"
memsize = "${6:-256}"
scsi0.present = "TRUE"
scsi0.virtualDev = "pvscsi"
scsi0:0.present = "TRUE"
scsi0:0.fileName = "$3"
scsi0:0.deviceType = "scsi-hardDisk"
ethernet0.present = "TRUE"
ethernet0.virtualDev = "vmxnet3"
ethernet0.addressType = "generated"
ethernet0.generatedAddress = "$4"
VMX
}
