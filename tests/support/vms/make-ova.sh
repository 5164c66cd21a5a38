#!/usr/bin/env bash
# Exports a test VM folder (one .vmx and its VMDKs, as the builders beside this script make
# them) the way vSphere's OVF export lays one out, for the tests of OVA and OVF sources.
#
#   make-ova.sh [--folder] [--pax] VM_DIR OUT_DIR
#
#   --folder   write the OVF folder OUT_DIR/NAME/ instead of OUT_DIR/NAME.ova
#   --pax      tar's pax format instead of ustar (the .ova only)
#
# NAME is the .vmx's file name without .vmx. Each selected disk (scsi, sata, nvme or ide,
# present, a .vmdk, no CD-ROM; in controller then unit order) becomes NAME-diskN.vmdk,
# converted by qemu-img to a streamOptimized VMDK. NAME.ovf holds the VM's name, CPUs,
# memory, firmware, guestOS (as vmw:osType), each NIC's model, MAC and network, each disk
# on a controller of its kind; NAME.mf their SHA256 digests. The .ova is a tar of NAME.ovf,
# NAME.mf, then the disks, in that order. ustar holds files below 8 GiB only.
set -euo pipefail

usage() { sed -n '2,16p' "$0" >&2; exit 2; }

folder=false format=ustar
while [ $# -gt 0 ]; do
  case $1 in
    --folder) folder=true; shift ;;
    --pax) format='pax'; shift ;;
    -h | --help) usage ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
vm_dir=$(cd "$1" && pwd)
mkdir -p "$2"
out_dir=$(cd "$2" && pwd)

shopt -s nullglob
vmxs=("$vm_dir"/*.vmx)
[ ${#vmxs[@]} -eq 1 ] || { echo "make-ova.sh: $vm_dir holds ${#vmxs[@]} .vmx files, not one" >&2; exit 1; }
vmx=${vmxs[0]}
name=$(basename "$vmx" .vmx)

# The .vmx as lines "key<TAB>value": keys lower-cased, the first occurrence of each.
entries=$(awk '
  {
    eq = index($0, "="); if (eq == 0) next
    key = tolower($0); key = substr(key, 1, eq - 1); gsub(/^[ \t]+|[ \t]+$/, "", key)
    rest = substr($0, eq + 1); q = index(rest, "\""); if (q == 0) next
    rest = substr(rest, q + 1); q = index(rest, "\""); if (q == 0) next
    if (!(key in seen)) { seen[key] = 1; printf "%s\t%s\n", key, substr(rest, 1, q - 1) }
  }' "$vmx")
value() { awk -F '\t' -v k="$1" '$1 == k { print $2; exit }' <<<"$entries"; }
lower() { tr '[:upper:]' '[:lower:]'; }
xml() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g'; }

display=$(value displayname)
[ -n "$display" ] || display=$name
cpus=$(value numvcpus)
[ -n "$cpus" ] || cpus=1
memory=$(value memsize)
firmware=$(value firmware | lower)
[ -n "$firmware" ] || firmware=bios
guest_os=$(value guestos | lower)
# debian12-64 is debian12_64Guest to vSphere, which writes it as vmw:osType.
os_type=${guest_os/-64/_64}Guest

# The disks: device, file name, in device order (label as text, then unit as a number).
disks=$(awk -F '\t' '
  $1 ~ /^(scsi|sata|nvme|ide)[0-9]+:[0-9]+\.filename$/ { dev = $1; sub(/\.filename$/, "", dev); file[dev] = $2 }
  { v[$1] = $2 }
  END {
    for (dev in file) {
      if (tolower(v[dev ".present"]) != "true" || tolower(file[dev]) !~ /\.vmdk$/) continue
      if (tolower(v[dev ".devicetype"]) ~ /cdrom|atapi|floppy/) continue
      split(dev, p, ":"); printf "%s\t%s\t%s\t%s\n", p[1], p[2], dev, file[dev]
    }
  }' <<<"$entries" | sort -t "$(printf '\t')" -k1,1 -k2,2n | cut -f 3,4)

if $folder; then
  work=$out_dir/$name
  [ "$work" != "$vm_dir" ] || { echo "make-ova.sh: the OVF folder would replace the VM folder $vm_dir" >&2; exit 1; }
  rm -rf "$work"
  mkdir -p "$work"
else
  work=$(mktemp -d "$out_dir/.make-ova-XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

items='' disk_section='' references='' files=("$name.ovf" "$name.mf")
declare -A controllers=()
instance=10 n=0
while IFS=$'\t' read -r dev file; do
  [ -n "$dev" ] || continue
  n=$((n + 1))
  src=$file
  [ "${src#/}" != "$src" ] || src=$vm_dir/$file
  disk=$name-disk$n.vmdk
  qemu-img convert -q -f vmdk -O vmdk -o subformat=streamOptimized "$src" "$work/$disk" </dev/null
  capacity=$(qemu-img info --output=json "$src" </dev/null | sed -n '/"virtual-size"/{s/^ *"virtual-size": \([0-9]*\).*/\1/p;q}')
  size=$(stat -c %s "$work/$disk")
  files+=("$disk")
  references+="    <File ovf:href=\"$disk\" ovf:id=\"file$n\" ovf:size=\"$size\"/>
"
  disk_section+="    <Disk ovf:capacity=\"$capacity\" ovf:capacityAllocationUnits=\"byte\" ovf:diskId=\"vmdisk$n\" ovf:fileRef=\"file$n\" ovf:format=\"http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized\"/>
"
  label=${dev%%:*} unit=${dev#*:}
  if [ -z "${controllers[$label]:-}" ]; then
    controllers[$label]=$instance
    kind=${label%%[0-9]*} bus=${label#"$kind"}
    case $kind in
      scsi) type=6 sub='<rasd:ResourceSubType>lsilogic</rasd:ResourceSubType>' ;;
      ide) type=5 sub='' ;;
      sata) type=20 sub='<rasd:ResourceSubType>vmware.sata.ahci</rasd:ResourceSubType>' ;;
      *) type=20 sub='<rasd:ResourceSubType>vmware.nvme.controller</rasd:ResourceSubType>' ;;
    esac
    items+="      <Item>
        <rasd:Address>$bus</rasd:Address>
        <rasd:ElementName>$label</rasd:ElementName>
        <rasd:InstanceID>$instance</rasd:InstanceID>
        $sub
        <rasd:ResourceType>$type</rasd:ResourceType>
      </Item>
"
    instance=$((instance + 1))
  fi
  items+="      <Item>
        <rasd:AddressOnParent>$unit</rasd:AddressOnParent>
        <rasd:ElementName>Hard disk $n</rasd:ElementName>
        <rasd:HostResource>ovf:/disk/vmdisk$n</rasd:HostResource>
        <rasd:InstanceID>$instance</rasd:InstanceID>
        <rasd:Parent>${controllers[$label]}</rasd:Parent>
        <rasd:ResourceType>17</rasd:ResourceType>
      </Item>
"
  instance=$((instance + 1))
done <<<"$disks"

# The NICs, ethernet0 first: present, or with an address and no present key.
networks=''
while read -r nic; do
  present=$(value "$nic.present" | lower)
  mac=$(value "$nic.generatedaddress")
  [ "$(value "$nic.addresstype" | lower)" != static ] || mac=$(value "$nic.address")
  [ -n "$mac" ] || mac=$(value "$nic.address")
  if [ "$present" != true ] && { [ -n "$present" ] || [ -z "$mac" ]; }; then continue; fi
  dev=$(value "$nic.virtualdev" | lower)
  case $dev in
    vmxnet3) model=VmxNet3 ;;
    e1000e) model=E1000e ;;
    vlance) model=PCNet32 ;;
    e1000 | '') model=E1000 ;;
    *) model=$dev ;;
  esac
  slot=$(value "$nic.pcislotnumber")
  slot_config=''
  # vSphere exports the slot the guest names its NIC after (ens160) with the adapter.
  [ -z "$slot" ] || slot_config="
        <vmw:Config ovf:required=\"false\" vmw:key=\"slotInfo.pciSlotNumber\" vmw:value=\"$slot\"/>"
  network=$(value "$nic.networkname")
  [ -n "$network" ] || network="VM Network"
  case $networks in *"|$network|"*) ;; *) networks+="|$network|" ;; esac
  items+="      <Item>
        <rasd:Address>$mac</rasd:Address>
        <rasd:AutomaticAllocation>true</rasd:AutomaticAllocation>
        <rasd:Connection>$(xml <<<"$network")</rasd:Connection>
        <rasd:ElementName>$nic</rasd:ElementName>
        <rasd:InstanceID>$instance</rasd:InstanceID>
        <rasd:ResourceSubType>$model</rasd:ResourceSubType>
        <rasd:ResourceType>10</rasd:ResourceType>$slot_config
      </Item>
"
  instance=$((instance + 1))
done < <(awk -F '\t' 'match($1, /^ethernet[0-9]+\./) { print substr($1, 1, RLENGTH - 1) }' <<<"$entries" |
  sort -u -k1.9n)
network_section=''
IFS='|' read -r -a names <<<"$networks"
for net in "${names[@]}"; do
  [ -n "$net" ] && network_section+="    <Network ovf:name=\"$(xml <<<"$net")\"><Description>$(xml <<<"$net")</Description></Network>
"
done

cat >"$work/$name.ovf" <<OVF
<?xml version="1.0" encoding="UTF-8"?>
<!--Written by make-ova.sh from $(basename "$vmx")-->
<Envelope vmw:buildId="build-0" xmlns="http://schemas.dmtf.org/ovf/envelope/1" xmlns:cim="http://schemas.dmtf.org/wbem/wscim/1/common" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1" xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData" xmlns:vmw="http://www.vmware.com/schema/ovf" xmlns:vssd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_VirtualSystemSettingData" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <References>
$references  </References>
  <DiskSection>
    <Info>Virtual disk information</Info>
$disk_section  </DiskSection>
  <NetworkSection>
    <Info>The list of logical networks</Info>
$network_section  </NetworkSection>
  <VirtualSystem ovf:id="$(xml <<<"$name")">
    <Info>A virtual machine</Info>
    <Name>$(xml <<<"$display")</Name>
    <OperatingSystemSection ovf:id="1" vmw:osType="$os_type">
      <Info>The kind of installed guest operating system</Info>
    </OperatingSystemSection>
    <VirtualHardwareSection>
      <Info>Virtual hardware requirements</Info>
      <System>
        <vssd:ElementName>Virtual Hardware Family</vssd:ElementName>
        <vssd:InstanceID>0</vssd:InstanceID>
        <vssd:VirtualSystemIdentifier>$(xml <<<"$name")</vssd:VirtualSystemIdentifier>
        <vssd:VirtualSystemType>vmx-19</vssd:VirtualSystemType>
      </System>
      <Item>
        <rasd:AllocationUnits>hertz * 10^6</rasd:AllocationUnits>
        <rasd:ElementName>$cpus virtual CPU(s)</rasd:ElementName>
        <rasd:InstanceID>1</rasd:InstanceID>
        <rasd:ResourceType>3</rasd:ResourceType>
        <rasd:VirtualQuantity>$cpus</rasd:VirtualQuantity>
      </Item>
      <Item>
        <rasd:AllocationUnits>byte * 2^20</rasd:AllocationUnits>
        <rasd:ElementName>${memory}MB of memory</rasd:ElementName>
        <rasd:InstanceID>2</rasd:InstanceID>
        <rasd:ResourceType>4</rasd:ResourceType>
        <rasd:VirtualQuantity>$memory</rasd:VirtualQuantity>
      </Item>
$items      <vmw:Config ovf:required="false" vmw:key="firmware" vmw:value="$firmware"/>
    </VirtualHardwareSection>
  </VirtualSystem>
</Envelope>
OVF

(cd "$work" &&
  sha256sum -- "$name.ovf" "${files[@]:2}" | sed 's/^\([0-9a-f]*\)  \(.*\)$/SHA256(\2)= \1/' >"$name.mf")

if $folder; then
  echo "OVF folder of '$name' in $work: ${#files[@]} files"
else
  tar --format="$format" --owner=0 --group=0 -C "$work" -cf "$out_dir/$name.ova" "${files[@]}"
  echo "OVA of '$name': $out_dir/$name.ova ($format, ${#files[@]} members)"
fi
