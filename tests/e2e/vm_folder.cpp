/*
 * Turns a VM definition into a folder on disk: first the .vmx text, then small companion files,
 * then a VMDK for each disk that does not exist already. A disk starts as a raw image laid out by
 * make-disk.sh, which qemu-img then converts, or which is copied beside a descriptor written by
 * hand. External tools run through one helper that turns a non-zero exit into an exception, so a
 * failed tool stops the construction. Random names, MACs and content ids come from one generator
 * per process.
 */
#include "vm_folder.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/test_support.hpp"
#include "test_paths.hpp"
#include "tool_run.hpp"

namespace fs = std::filesystem;

namespace tarvolin {
namespace test {
namespace {

// Seeded once, at the first call. The pid goes into the upper 32 bits, so it does not overlap the
// random_device value in the lower ones, and two live processes differ even if the device gave
// both the same number.
std::mt19937_64& rng() {
  static std::mt19937_64 gen(std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32));
  return gen;
}

// Pads with zeros to `digits` and keeps the leading digits of a longer value: hex(0xab, 4) is
// "00ab", while a full 64-bit value cut to 4 keeps its top 16 bits. `digits` must stay below the
// buffer size of 32.
std::string hex(uint64_t value, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(value));
  return std::string(buf).substr(0, static_cast<size_t>(digits));
}

// Five minutes is the limit for one tool. The exception carries the tool's name and its described
// result, because the caller gets nothing else back.
void run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  RunOptions options;
  options.env = env;
  options.timeoutSec = 300;
  RunResult r = runProgram(argv, options);
  if (r.exitCode != 0) throw std::runtime_error("fixture command failed: " + argv[0] + "\n" + describe(r));
}

// "/d/web.vmdk" becomes "/d/web", from which the names "-flat", "-base" and "-delta" are formed. A
// path without the suffix, or one that is nothing but ".vmdk", comes back unchanged.
std::string stemOf(const std::string& path) {
  std::string p = path;
  if (p.size() > 5 && p.compare(p.size() - 5, 5, ".vmdk") == 0) p.resize(p.size() - 5);
  return p;
}

// "scsi0:1" gives "scsi0"; a key without a colon is returned whole.
std::string controllerOf(const std::string& device) { return device.substr(0, device.find(':')); }

// `extentName` is a bare file name, looked up beside the descriptor, and `sectors` counts 512-byte
// units. The cylinder count is rounded down: 64 MiB is 131072 sectors, and 131072 / 16065 gives 8.
void writeEsxiDescriptor(const std::string& path, const std::string& extentName, uint64_t sectors) {
  std::ostringstream d;
  d << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=" << hex(rng()(), 8)
    << "\nparentCID=ffffffff\ncreateType=\"vmfs\"\n\n# Extent description\nRW " << sectors
    << " VMFS \"" << extentName << "\"\n\n# The Disk Data Base\n#DDB\n\n"
    << "ddb.adapterType = \"lsilogic\"\n"
    << "ddb.geometry.cylinders = \"" << sectors / (255 * 63) << "\"\n"
    << "ddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n"
    << "ddb.longContentID = \"" << hex(rng()(), 16) << hex(rng()(), 16) << "\"\n"
    << "ddb.thinProvisioned = \"1\"\n"
    << "ddb.uuid = \"60 00 C2 9a 4b 1c 2d 3e-4f 50 61 72 83 94 a5 b6\"\n"
    << "ddb.virtualHWVersion = \"19\"\n";
  writeFile(path, d.str());
}

// The parent is tied to this disk by parentFileNameHint, a bare name in the same folder; the
// parent CID is drawn at random and not read from the base.
void writeDeltaDescriptor(const std::string& path, const std::string& parentName,
                          const std::string& extentName, uint64_t sectors) {
  std::ostringstream d;
  d << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=" << hex(rng()(), 8)
    << "\nparentCID=" << hex(rng()() | 1, 8) << "\ncreateType=\"vmfsSparse\"\n"
    << "parentFileNameHint=\"" << parentName << "\"\n\n# Extent description\nRW " << sectors
    << " VMFSSPARSE \"" << extentName << "\"\n\n# The Disk Data Base\n#DDB\n\n"
    << "ddb.longContentID = \"" << hex(rng()(), 16) << "\"\n";
  writeFile(path, d.str());
}

// Damages the zlib stream of the first grain of a streamOptimized VMDK, so that qemu-img
// creates its target and then fails reading.
void corruptFirstGrain(const std::string& path) {
  // Opening with both in and out keeps the existing content, so that the damage is done in place.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char header[512] = {};
  f.read(reinterpret_cast<char*>(header), sizeof header);
  // Reads an n-byte little-endian number, from the last byte down: the bytes 4b 44 4d 56 give
  // 0x564d444b, the magic tested below.
  auto le = [&](const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  };
  if (!f || le(header, 4) != 0x564d444bu) throw std::runtime_error("not a sparse VMDK: " + path);
  // An overHead of 128 sectors, for example, puts the first grain at byte 65536.
  uint64_t grainStart = le(header + 64, 8) * 512;  // overHead, in sectors
  unsigned char marker[12] = {};
  f.seekg(static_cast<std::streamoff>(grainStart));
  f.read(reinterpret_cast<char*>(marker), sizeof marker);
  // The marker ends in the 4-byte length of the compressed data. The damage covers bytes 20 to 83
  // of that data, so a length of at least 100 keeps it inside this grain.
  if (!f || le(marker + 8, 4) < 100) throw std::runtime_error("no data grain first in " + path);
  const std::string junk(64, '\xff');
  // Skips the 12-byte marker and the first 20 bytes of the stream, so the header and the marker
  // still parse and the error shows up only on decompression. The seek is also required between a
  // read and a write on the same fstream.
  f.seekp(static_cast<std::streamoff>(grainStart + 12 + 20));
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  if (!f) throw std::runtime_error("cannot corrupt " + path);
}

}  // namespace

// The pid separates tests that run at the same time, and the random digits separate names made
// within one process.
std::string uniqueName(const std::string& what) {
  return "tarvolin-test-" + what + "-" + std::to_string(getpid()) + "-" + hex(rng()(), 4);
}

// The mask 0x3f keeps the fourth octet at 3f or below, where the manual range ends. Low bytes c0
// ff ee of `r` give 00:50:56:2e:ff:c0, since 0xee & 0x3f is 0x2e.
std::string randomMac() {
  uint64_t r = rng()();
  char buf[32];
  std::snprintf(buf, sizeof buf, "00:50:56:%02x:%02x:%02x", static_cast<unsigned>(r & 0x3f),
                static_cast<unsigned>((r >> 8) & 0xff), static_cast<unsigned>((r >> 16) & 0xff));
  return buf;
}

void buildDisk(const std::string& path, const DiskDef& disk) {
  // The file belongs to someone else, so return before a tool runs or the path is written.
  if (disk.layout == VmdkLayout::kExternal) return;
  TempDir work;
  const std::string raw = work.file("disk.raw");
  std::vector<std::string> argv{"bash", std::string(kSourceDir) + "/tests/support/make-disk.sh",
                                raw, std::to_string(disk.sizeMib)};
  // Random data without partitions (kData) is what the script makes when it gets no partition
  // argument.
  if (disk.content == DiskContent::kEsp) {
    const int esp = 40;
    if (disk.sizeMib < esp + 20) throw std::runtime_error("a disk with an ESP needs 60 MiB or more");
    argv.push_back("esp:" + std::to_string(esp) + ":" + disk.espTree);
    // 4 MiB stay outside the partitions, since a GPT needs room at both ends of the disk. A 128
    // MiB disk gets a 40 MiB ESP and an 84 MiB root; the minimum of 60 MiB leaves 16 MiB for the
    // root.
    argv.push_back("ext4:" + std::to_string(disk.sizeMib - esp - 4));
  } else if (disk.content == DiskContent::kNoEsp) {
    argv.push_back("ext4:" + std::to_string(disk.sizeMib - 4));
  }
  run(argv);

  // 2048 sectors of 512 bytes make one MiB.
  const uint64_t sectors = static_cast<uint64_t>(disk.sizeMib) * 2048;
  const std::string stem = stemOf(path);
  const std::string stemName = fs::path(stem).filename().string();
  auto toVmdk = [&](const std::string& subformat, const std::string& out) {
    run({"qemu-img", "convert", "-q", "-f", "raw", "-O", "vmdk", "-o", "subformat=" + subformat,
         raw, out});
  };
  switch (disk.layout) {
    case VmdkLayout::kMonolithicSparse: toVmdk("monolithicSparse", path); break;
    case VmdkLayout::kMonolithicFlat: toVmdk("monolithicFlat", path); break;
    case VmdkLayout::kTwoGbSparse: toVmdk("twoGbMaxExtentSparse", path); break;
    case VmdkLayout::kStreamOptimized: toVmdk("streamOptimized", path); break;
    case VmdkLayout::kCorruptStream:
      // The damage is done to a finished file, because the position of the first grain is read
      // from its header.
      toVmdk("streamOptimized", path);
      corruptFirstGrain(path);
      break;
    case VmdkLayout::kEsxiFlat: {
      std::error_code ec;
      // A flat extent is the plain disk content, so the raw image can be copied as it is and only
      // the descriptor has to be written.
      fs::copy_file(raw, stem + "-flat.vmdk", ec);
      if (ec) throw std::runtime_error("cannot write " + stem + "-flat.vmdk");
      writeEsxiDescriptor(path, stemName + "-flat.vmdk", sectors);
      break;
    }
    case VmdkLayout::kSnapshotDelta:
      // The base holds the real disk content, while the delta is just 4096 zero bytes without a
      // sparse header. What marks the disk as a snapshot is the descriptor at `path`.
      toVmdk("monolithicSparse", stem + "-base.vmdk");
      writeFile(stem + "-delta.vmdk", std::string(4096, '\0'));
      writeDeltaDescriptor(path, stemName + "-base.vmdk", stemName + "-delta.vmdk", sectors);
      break;
    // Handled at the top; listed so that the switch names each layout.
    case VmdkLayout::kExternal: break;
  }
}

std::string vmxText(const VmDef& def) {
  std::ostringstream v;
  // Values are not escaped, so a double quote inside one would end it early.
  auto kv = [&](const std::string& key, const std::string& value) {
    v << key << " = \"" << value << "\"\n";
  };
  // A prefix test: "windows2019srv-64" selects the lsisas1068 controller and e1000e NICs,
  // "debian11-64" gets pvscsi and vmxnet3.
  const bool windows = def.guestOs.rfind("win", 0) == 0;
  kv(".encoding", "UTF-8");
  kv("config.version", "8");
  kv("virtualHW.version", "19");
  kv("pciBridge0.present", "TRUE");
  kv("pciBridge4.present", "TRUE");
  kv("pciBridge4.virtualDev", "pcieRootPort");
  kv("pciBridge4.functions", "8");
  kv("vmci0.present", "TRUE");
  kv("hpet0.present", "TRUE");
  kv("nvram", def.displayName + ".nvram");
  kv("virtualHW.productCompatibility", "hosted");
  kv("powerType.powerOff", "soft");
  kv("powerType.suspend", "soft");
  kv("powerType.reset", "soft");
  kv("displayName", def.displayName);
  kv("guestOS", def.guestOs);
  if (def.firmware != "bios") {
    kv("firmware", def.firmware);
    kv("uefi.secureBoot.enabled", "FALSE");
  }
  kv("numvcpus", std::to_string(def.cpus));
  kv("cpuid.coresPerSocket", std::to_string(def.coresPerSocket));
  kv("memsize", std::to_string(def.memoryMb));
  kv("tools.syncTime", "FALSE");

  // Each controller is declared once, in order of first use: disks on scsi0:0 and scsi0:1 share
  // one "scsi0.present" line.
  std::vector<std::string> controllers;
  for (const auto& d : def.disks) {
    std::string c = controllerOf(d.device);
    bool seen = false;
    for (const auto& x : controllers) seen = seen || x == c;
    if (!seen) controllers.push_back(c);
  }
  // The CD-ROM sits on sata0, which a disk may have brought in already; adding it again would
  // write the key twice.
  if (def.cdrom) {
    bool seen = false;
    for (const auto& x : controllers) seen = seen || x == "sata0";
    if (!seen) controllers.push_back("sata0");
  }
  for (const auto& c : controllers) {
    if (c.rfind("ide", 0) == 0) continue;  // VMware writes no present key for IDE channels
    kv(c + ".present", "TRUE");
    if (c.rfind("scsi", 0) == 0) kv(c + ".virtualDev", windows ? "lsisas1068" : "pvscsi");
  }
  for (const auto& d : def.disks) {
    kv(d.device + ".fileName", d.fileName);
    kv(d.device + ".present", "TRUE");
    if (d.device.rfind("scsi", 0) == 0) {
      kv(d.device + ".deviceType", "scsi-hardDisk");
      kv(d.device + ".redo", "");
    }
  }
  // Slot sata0:5 is taken while `cdrom` is set: a disk defined there would repeat these keys.
  if (def.cdrom) {
    kv("sata0:5.deviceType", "cdrom-image");
    kv("sata0:5.fileName", "/vmfs/volumes/datastore1/iso/install.iso");
    kv("sata0:5.present", "TRUE");
  }
  for (size_t i = 0; i < def.macs.size(); ++i) {
    const std::string e = "ethernet" + std::to_string(i);
    kv(e + ".present", "TRUE");
    kv(e + ".virtualDev", windows ? "e1000e" : "vmxnet3");
    kv(e + ".networkName", "VM Network");
    kv(e + ".addressType", "generated");
    kv(e + ".generatedAddress", def.macs[i]);
    kv(e + ".generatedAddressOffset", "0");
    // The slots run 160, 192, 224 and so on, one step of 32 per NIC.
    kv(e + ".pciSlotNumber", std::to_string(160 + 32 * i));
  }
  kv("floppy0.present", "FALSE");
  // These ids are constants, the same in each folder, so only names, MACs and disks tell two test
  // VMs apart.
  kv("uuid.bios", "56 4d 1a 2b 3c 4d 5e 6f-70 81 92 a3 b4 c5 d6 e7");
  kv("uuid.location", "56 4d 1a 2b 3c 4d 5e 6f-70 81 92 a3 b4 c5 d6 e7");
  kv("vc.uuid", "52 9b 0c 1d 2e 3f 40 51-62 73 84 95 a6 b7 c8 d9");
  kv("sched.cpu.latencySensitivity", "normal");
  // Written last and without quoting: a test gives the whole line, and may repeat a key from above
  // to see how the tool treats it.
  for (const auto& line : def.extraLines) v << line << "\n";
  return v.str();
}

// The directory comes first because the other steps write into it; one that exists already is
// accepted. displayName becomes part of file names here, so it must not hold a slash.
VmFolder::VmFolder(std::string dir, VmDef def) : dir_(std::move(dir)), def_(std::move(def)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) throw std::runtime_error("cannot create " + dir_ + ": " + ec.message());
  writeFile(vmxPath(), vmxText(def_));
  // The files VMware keeps beside the .vmx; the tool must look past them.
  const std::string base = dir_ + "/" + def_.displayName;
  writeFile(base + ".vmsd", "");
  writeFile(base + ".vmxf",
            "<?xml version=\"1.0\"?>\n<Foundry>\n<VM>\n<VMId type=\"string\">52 9b</VMId>\n"
            "<ClientMetaData>\n</ClientMetaData>\n<vmxPathName type=\"string\">" +
                def_.displayName + ".vmx</vmxPathName></VM></Foundry>\n");
  // Has the name that the "nvram" key in the .vmx refers to.
  writeFile(base + ".nvram", std::string(8684, '\0'));
  writeFile(dir_ + "/vmware.log", "2024-05-02T10:11:12.345Z In(05) vmx Log for VMware ESX\n");
  // Comes last, as it runs the external tools; if one fails, the files written so far stay in the
  // folder.
  for (size_t i = 0; i < def_.disks.size(); ++i) buildDisk(diskPath(i), def_.disks[i]);
}

std::string VmFolder::vmxPath() const { return dir_ + "/" + def_.displayName + ".vmx"; }

// An index past the last disk throws std::out_of_range. An absolute name, as kExternal uses, is
// returned without the folder in front.
std::string VmFolder::diskPath(size_t i) const {
  const std::string& name = def_.disks.at(i).fileName;
  return name.rfind('/', 0) == 0 ? name : dir_ + "/" + name;
}

}  // namespace test
}  // namespace tarvolin
